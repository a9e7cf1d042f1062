# The recording benchmark drives the real recorder and journal writer.
target_link_libraries(${name} PRIVATE harbrine_diagnostics)
