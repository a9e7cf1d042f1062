# The runtime benchmark drives a real ProcessManager.
target_link_libraries(${name} PRIVATE harbrine_runtime)
