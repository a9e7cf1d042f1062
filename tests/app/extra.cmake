# The MCP storage tests run on the MCP tests' host, and the whole-program
# test pairs with the built harbrine-mcp beside the test binary. The tray's
# golden images live beside the tests.
if(TARGET app_tests)
  target_sources(app_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/mcp/mcp_host.cpp)
  target_link_libraries(app_tests PRIVATE harbrine_mcp)
  add_dependencies(app_tests harbrine-mcp)
  target_compile_definitions(app_tests PRIVATE HARBRINE_APP_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/app")
endif()
