# The contract's source file and the schema corpus, which tests/schema runs
# through Ajv as well.
if(TARGET mcp_tests)
  target_compile_definitions(mcp_tests PRIVATE
    HARBRINE_TOOL_CONTRACT_FILE="${PROJECT_SOURCE_DIR}/src/mcp/protocol/tool_contract.json"
    HARBRINE_SCHEMA_CORPUS="${PROJECT_SOURCE_DIR}/tests/schema/corpus.json"
    HARBRINE_E2E_DIR="${PROJECT_SOURCE_DIR}/tests/e2e")
endif()

# The same corpus and the 28 schemas against Ajv's 2020-12 mode and the
# 2020-12 meta-schema (node:test; its packages come from scripts/setup).
add_test(NAME mcp_schema_ajv COMMAND node --test schema.test.mjs
         WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests/schema)
set_tests_properties(mcp_schema_ajv PROPERTIES TIMEOUT 120)

# The whole-program tests pair with the built harbrine-mcp beside them.
if(TARGET mcp_tests)
  add_dependencies(mcp_tests harbrine-mcp)
endif()

# The redaction's golden table.
if(TARGET mcp_tests)
  target_compile_definitions(mcp_tests PRIVATE
    HARBRINE_REDACTION_CASES="${PROJECT_SOURCE_DIR}/tests/mcp/redaction_cases.json")
endif()
