// A small JSON Schema (draft 2020-12) validator for exactly the keywords the
// tool contract uses. It answers yes or no and collects no errors.
//
// Known keywords: $schema (the root only, naming draft 2020-12), $defs, $ref
// (local "#..." JSON pointers only), description, default, type, enum,
// const, minLength, maxLength, pattern, format ("uuid" and "date-time",
// asserted), minimum, maximum, minItems, maxItems, items, required,
// properties, additionalProperties, minProperties, allOf, anyOf, oneOf, not,
// if, then. Compiling refuses every other keyword: a schema that relies on
// one we would silently ignore would accept what it means to refuse.
//
// Semantics that differ from a naive reading and matter here:
// - a number with a zero fraction (10.0) is an "integer";
// - string lengths count Unicode code points, not bytes;
// - "pattern" is a PCRE2 search with UTF and UCP, where "$" matches only at
//   the very end (so "5\n" does not match "^(0|[1-9][0-9]*)$");
// - "enum" and "const" compare numbers by value (1 equals 1.0) and objects
//   regardless of member order;
// - an object that repeats a key is seen with the key's last value, as most
//   JSON readers see it.
#pragma once

#include <memory>
#include <string>

#include "core/json.h"
#include "core/result.h"

namespace harbrine {

class SchemaValidator {
 public:
  struct Compiled;  // the compiled keyword tree; immutable once built

  SchemaValidator() = default;  // empty: valid() is a broken invariant
  explicit SchemaValidator(std::shared_ptr<const Compiled> compiled)
      : compiled_(std::move(compiled)) {}

  // Whether `instance` satisfies the schema. Stops at the first failing
  // keyword. Safe to call from several threads at once.
  bool valid(const json::Value& instance) const;

 private:
  std::shared_ptr<const Compiled> compiled_;
};

// Compiles `schema`, or says why it cannot ("unknown keyword \"x\" at
// #/properties/a" and the like).
Result<SchemaValidator, std::string> compile_schema(const json::Value& schema);

// The catalogue's compile: the schemas are part of the program, so a schema
// that does not compile is a broken invariant, fatal with "catalog schema".
SchemaValidator compile_tool_schema(const json::Value& schema);

}  // namespace harbrine
