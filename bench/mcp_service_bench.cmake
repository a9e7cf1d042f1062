# The service runs in a headless application and pairs with the built
# harbrine-mcp beside the benchmark.
target_link_libraries(mcp_service_bench PRIVATE harbrine_app harbrine_mcp)
add_dependencies(mcp_service_bench harbrine-mcp)
