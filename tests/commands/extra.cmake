# The folder driver, which the tests run as an unprivileged user.
if(TARGET commands_tests)
  add_executable(folder_driver ${CMAKE_CURRENT_SOURCE_DIR}/commands/driver/folder_driver.cpp)
  target_link_libraries(folder_driver PRIVATE harbrine_commands)
  harbrine_warnings(folder_driver)
  add_dependencies(commands_tests folder_driver)
endif()
