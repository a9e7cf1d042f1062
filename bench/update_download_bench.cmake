# The update download benchmark: the release requests against the tests'
# loopback HTTPS server, beside the curl tool on the same server.
target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/https_server.cpp)
target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(${name} PRIVATE harbrine_update OpenSSL::SSL)
harbrine_asio_reactor_sources(${PROJECT_SOURCE_DIR}/tests/support/https_server.cpp)
