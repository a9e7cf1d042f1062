# The journal's crash tests run a real session in a child process.
add_executable(journal_child ${CMAKE_CURRENT_SOURCE_DIR}/diagnostics/child/journal_child.cpp)
target_link_libraries(journal_child PRIVATE harbrine_diagnostics harbrine_core)
harbrine_warnings(journal_child)
if(TARGET diagnostics_tests)
  add_dependencies(diagnostics_tests journal_child)
endif()
