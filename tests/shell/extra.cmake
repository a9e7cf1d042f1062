# The relaunch's host: a process that exits into another program.
if(TARGET shell_tests)
  add_executable(exec_host ${CMAKE_CURRENT_SOURCE_DIR}/shell/host/exec_host.cpp)
  target_link_libraries(exec_host PRIVATE harbrine_shell)
  harbrine_warnings(exec_host)
  add_dependencies(shell_tests exec_host)
endif()
