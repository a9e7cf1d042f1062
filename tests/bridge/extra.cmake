# The bridge tests run the built harbrine-mcp as a child and reach the
# bridge's call and server through its library.
if(TARGET bridge_tests)
  target_link_libraries(bridge_tests PRIVATE harbrine_bridge)
  add_dependencies(bridge_tests harbrine-mcp)
endif()
