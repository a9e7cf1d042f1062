# The bridge tests run the built harbrine-mcp as a child and reach the
# bridge's call and server through its library.
if(TARGET bridge_tests)
  target_link_libraries(bridge_tests PRIVATE harbrine_bridge)
  add_dependencies(bridge_tests harbrine-mcp)
endif()

# harbrine-mcp under a real MCP client (the SDK in tests/e2e, installed by
# scripts/setup) against a stand-in for the application's socket.
add_test(NAME bridge_mcp_client COMMAND node --test bridge.test.mjs
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/e2e)
set_tests_properties(bridge_mcp_client PROPERTIES TIMEOUT 120
                     ENVIRONMENT "HARBRINE_TEST_BIN_DIR=${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
