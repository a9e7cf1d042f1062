# The round trip and start-up runs need the socket protocol for the stand-in
# server, and harbrine-mcp itself beside the benchmark.
target_link_libraries(bridge_mcp_bench PRIVATE harbrine_mcp_protocol)
add_dependencies(bridge_mcp_bench harbrine-mcp)
