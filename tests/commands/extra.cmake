# The folder driver, which the tests run as an unprivileged user, and the
# editor driver, which quits or relaunches after starting an editor.
if(TARGET commands_tests)
  foreach(driver folder_driver editor_driver)
    add_executable(${driver} ${CMAKE_CURRENT_SOURCE_DIR}/commands/driver/${driver}.cpp)
    target_link_libraries(${driver} PRIVATE harbrine_commands)
    harbrine_warnings(${driver})
    add_dependencies(commands_tests ${driver})
  endforeach()
endif()
