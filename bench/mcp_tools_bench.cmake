# The tools run in a headless application and are called through the built
# harbrine-mcp beside the benchmark.
target_link_libraries(mcp_tools_bench PRIVATE harbrine_app harbrine_mcp)
add_dependencies(mcp_tools_bench harbrine-mcp)
