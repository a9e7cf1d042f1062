# The readiness URL cases the page's rule is tested against as well.
if(TARGET runtime_tests)
  target_compile_definitions(runtime_tests PRIVATE
    HARBRINE_READINESS_CASES="${PROJECT_SOURCE_DIR}/web/test/readiness-urls.json")
endif()
