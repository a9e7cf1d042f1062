# The idle CPU benchmark runs a real ProcessManager with its port scan and sampler.
target_link_libraries(${name} PRIVATE harbrine_runtime)
