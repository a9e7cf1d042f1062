# The whole update flow's host, installed as `harbrine` in a temporary bundle
# by the flow test; the package's program is tests/children/relaunch_fixture.
if(TARGET update_tests)
  add_executable(update_host ${CMAKE_CURRENT_SOURCE_DIR}/update/host/update_host.cpp)
  target_link_libraries(update_host PRIVATE harbrine_update harbrine_config Threads::Threads)
  harbrine_warnings(update_host)
  add_dependencies(update_tests update_host)
endif()
