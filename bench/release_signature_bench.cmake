target_link_libraries(${name} PRIVATE harbrine_update)
