target_link_libraries(${name} PRIVATE harbrine_mcp)
find_package(PkgConfig REQUIRED)
pkg_check_modules(BENCH_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(${name} PRIVATE PkgConfig::BENCH_PCRE2)
