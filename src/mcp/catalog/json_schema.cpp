/*
 * Compiles a subset of JSON Schema draft 2020-12 into a flat list of nodes and checks JSON values
 * against it. The Compiler walks the schema recursively, turns each subschema into a node that
 * names its children by index, and refuses keywords it does not know. It keeps the first refusal
 * as the error, and the nodes are handed out only if there was none. Checking starts at node 0 and
 * descends through nodes and value together, giving a plain yes or no without a reason.
 */
#include "mcp/catalog/json_schema.h"

// PCRE2 needs this before its header; with 8, the unsuffixed names mean the library that works on
// bytes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fatal.h"
#include "core/utf8.h"
#include "mcp/catalog/schema_formats.h"

namespace harbrine {
namespace {

constexpr std::string_view kDraft202012 = "https://json-schema.org/draft/2020-12/schema";

using json::Kind;
using json::Value;

// "type" names as bits.
enum TypeBit : unsigned {
  // One bit per name lets a list be a single number: ["string", "null"] becomes 32 | 1 = 33.
  kNull = 1u << 0,
  kBoolean = 1u << 1,
  kObject = 1u << 2,
  kArray = 1u << 3,
  kNumber = 1u << 4,
  kString = 1u << 5,
  kInteger = 1u << 6,
};

std::optional<unsigned> type_bit(std::string_view name) {
  if (name == "null") return kNull;
  if (name == "boolean") return kBoolean;
  if (name == "object") return kObject;
  if (name == "array") return kArray;
  if (name == "number") return kNumber;
  if (name == "string") return kString;
  if (name == "integer") return kInteger;
  return std::nullopt;
}

// A number with no fractional part, whatever way it was written: JSON
// Schema's "integer" is a mathematical notion, so 10.0 is one.
bool is_whole_number(const Value& v) {
  if (v.is_integer()) return true;
  if (v.kind() != Kind::Float) return false;
  const double d = v.as_float().value;
  // Infinity equals its own truncation, so it has to be ruled out first.
  return std::isfinite(d) && std::trunc(d) == d;
}

bool has_type(unsigned types, const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return (types & kNull) != 0;
    case Kind::Bool:
      return (types & kBoolean) != 0;
    case Kind::String:
      return (types & kString) != 0;
    case Kind::Array:
      return (types & kArray) != 0;
    case Kind::Object:
      return (types & kObject) != 0;
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float:
      // 3.0 satisfies both "number" and "integer"; 3.5 satisfies only "number".
      return (types & kNumber) != 0 || ((types & kInteger) != 0 && is_whole_number(v));
  }
  return false;
}

// long double holds every int64, uint64 and double exactly on x86-64, so one
// comparison covers every pair of number kinds.
long double number_of(const Value& v) {
  switch (v.kind()) {
    case Kind::Unsigned:
      return static_cast<long double>(v.as_unsigned());
    case Kind::Signed:
      return static_cast<long double>(v.as_signed());
    // Stands for Float only; callers make sure beforehand that the value is a number.
    default:
      return static_cast<long double>(v.as_float().value);
  }
}

bool json_equal(const Value& a, const Value& b) {
  // Comes before the comparison of kinds, because 1 and 1.0 are equal in JSON Schema though their
  // kinds differ.
  if (a.is_number() && b.is_number()) return number_of(a) == number_of(b);
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Kind::String:
      return a.as_string() == b.as_string();
    case Kind::Array: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!json_equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      // Sorting makes the order of members irrelevant: {"a":1,"b":2} equals {"b":2,"a":1}.
      const auto x = json::sorted_members(a.as_object());
      const auto y = json::sorted_members(b.as_object());
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (x[i]->key != y[i]->key || !json_equal(x[i]->value, y[i]->value)) return false;
      }
      return true;
    }
    default:
      return false;  // numbers handled above
  }
}

// A repeated name counts once, so {"a":1,"a":2} has one key for minProperties.
size_t distinct_keys(const json::Object& object) { return json::sorted_members(object).size(); }

struct PcreDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

enum class Format { None, Uuid, DateTime };

using NodeId = size_t;

// One compiled subschema. An unset optional or an empty list means that the keyword is absent and
// restricts nothing. Children are indexes, not pointers, because the node list grows while
// compiling and a $ref may lead back to a node that encloses it.
struct Node {
  std::optional<bool> boolean;  // a boolean schema: true or false
  unsigned types = 0;           // 0: no "type"
  std::optional<std::vector<Value>> enum_values;
  std::optional<Value> const_value;
  std::optional<uint64_t> min_length, max_length, min_items, max_items, min_properties;
  std::shared_ptr<pcre2_code> pattern;
  Format format = Format::None;
  std::optional<Value> minimum, maximum;
  std::vector<std::string> required;
  bool has_properties = false;
  std::vector<std::pair<std::string, NodeId>> properties;
  std::optional<NodeId> additional, items, not_schema, if_schema, then_schema, ref;
  std::vector<NodeId> all_of, any_of, one_of;
};

}  // namespace

// Filled once by compile_schema and only read afterwards. The two functions call each other as
// they descend into nested objects.
struct SchemaValidator::Compiled {
  std::vector<Node> nodes;  // nodes[0] is the root

  bool check(NodeId id, const Value& v) const;
  bool check_object(const Node& n, const json::Object& object) const;
};

namespace {

// Searches anywhere in the text, as JSON Schema asks: the pattern "b" accepts "abc" unless it is
// anchored. The length is passed along, so a zero byte does not end the text. Match data is
// created for each call, which leaves the compiled pattern unchanged and shareable.
bool pattern_matches(pcre2_code* code, const std::string& s) {
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
  if (!data) fatal("out of memory for a pattern match");
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(s.data()), s.size(), 0, 0,
                             data.get(), nullptr);
  // Anything but a match (no match, or text that is not valid UTF-8) fails.
  return rc >= 0;
}

}  // namespace

bool SchemaValidator::Compiled::check_object(const Node& n, const json::Object& object) const {
  if (n.min_properties && distinct_keys(object) < *n.min_properties) return false;
  for (const std::string& name : n.required) {
    bool present = false;
    for (const json::Member& m : object) {
      if (m.key == name) {
        present = true;
        break;
      }
    }
    if (!present) return false;
  }
  // With neither keyword, no member's value is restricted, so the sorting is spared.
  if (!n.has_properties && !n.additional) return true;
  for (const json::Member* m : json::sorted_members(object)) {
    bool declared = false;
    for (const auto& [name, child] : n.properties) {
      if (name == m->key) {
        declared = true;
        if (!check(child, m->value)) return false;
        break;
      }
    }
    // Applies only to members without an entry in "properties". With a declared and
    // additionalProperties false, {"a":1,"b":2} fails on b, whose schema is the boolean node
    // false.
    if (!declared && n.additional && !check(*n.additional, m->value)) return false;
  }
  return true;
}

// The keywords of a node must all hold, so the first that fails settles the answer. Those placed
// beside a $ref count too.
bool SchemaValidator::Compiled::check(NodeId id, const Value& v) const {
  const Node& n = nodes[id];
  if (n.boolean) return *n.boolean;
  if (n.types != 0 && !has_type(n.types, v)) return false;
  if (n.const_value && !json_equal(*n.const_value, v)) return false;
  // An empty enum compiles, and then no value can match it.
  if (n.enum_values) {
    bool found = false;
    for (const Value& e : *n.enum_values) {
      if (json_equal(e, v)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  // Keywords meant for one kind ignore the others: {"minLength":3} alone accepts the number 5.
  switch (v.kind()) {
    case Kind::String: {
      const std::string& s = v.as_string();
      if (n.min_length || n.max_length) {
        // Length is counted in code points, not bytes: "é" takes two bytes in UTF-8 but has length
        // 1.
        const size_t len = count_code_points(s);
        if (n.min_length && len < *n.min_length) return false;
        if (n.max_length && len > *n.max_length) return false;
      }
      if (n.pattern && !pattern_matches(n.pattern.get(), s)) return false;
      if (n.format == Format::Uuid && !is_uuid_format(s)) return false;
      if (n.format == Format::DateTime && !is_date_time_format(s)) return false;
      break;
    }
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float:
      // Both bounds are inclusive, so a minimum of 1 accepts 1 and 1.0.
      if (n.minimum && number_of(v) < number_of(*n.minimum)) return false;
      if (n.maximum && number_of(v) > number_of(*n.maximum)) return false;
      break;
    case Kind::Array: {
      const json::Array& a = v.as_array();
      if (n.min_items && a.size() < *n.min_items) return false;
      if (n.max_items && a.size() > *n.max_items) return false;
      if (n.items) {
        for (const Value& item : a) {
          if (!check(*n.items, item)) return false;
        }
      }
      break;
    }
    case Kind::Object:
      if (!check_object(n, v.as_object())) return false;
      break;
    default:
      break;
  }
  if (n.ref && !check(*n.ref, v)) return false;
  for (const NodeId sub : n.all_of) {
    if (!check(sub, v)) return false;
  }
  // Empty can only mean that the keyword is absent, since schema_list refuses an empty array.
  if (!n.any_of.empty()) {
    bool any = false;
    for (const NodeId sub : n.any_of) {
      if (check(sub, v)) {
        any = true;
        break;
      }
    }
    if (!any) return false;
  }
  if (!n.one_of.empty()) {
    int matched = 0;
    for (const NodeId sub : n.one_of) {
      // A second match already settles the answer, so the remaining schemas are not tried.
      if (check(sub, v) && ++matched > 1) return false;
    }
    if (matched != 1) return false;
  }
  if (n.not_schema && check(*n.not_schema, v)) return false;
  // A value that fails "if" passes here, and "if" or "then" without the other has no effect.
  if (n.if_schema && n.then_schema && check(*n.if_schema, v) && !check(*n.then_schema, v))
    return false;
  return true;
}

// Relies on fatal not returning, as the next line dereferences the pointer.
bool SchemaValidator::valid(const json::Value& instance) const {
  if (!compiled_) fatal("schema validator used before it was compiled");
  return compiled_->check(0, instance);
}

namespace {

// Escapes a key for use in a JSON pointer: "a/b~c" becomes "a~1b~0c". Working character by
// character keeps the tildes it adds from being escaped again.
std::string escape_pointer_token(std::string_view key) {
  std::string out;
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

// Good for one run, which moves the node list out.
class Compiler {
 public:
  explicit Compiler(const Value& root) : root_(root) {}

  Result<std::vector<Node>, std::string> run() {
    // The root is compiled first and so becomes node 0, where checking starts. The walk continues
    // after a refusal, but its nodes are then dropped.
    compile(root_, "#");
    if (error_) return fail(*error_);
    return std::move(nodes_);
  }

 private:
  // Compiles the schema found at `pointer` (canonical form "#/a/b"), once:
  // a second visit, through a $ref or its own place, gets the same node.
  NodeId compile(const Value& schema, const std::string& pointer) {
    if (const auto it = by_pointer_.find(pointer); it != by_pointer_.end()) return it->second;
    const NodeId id = nodes_.size();
    nodes_.emplace_back();
    // Registered before the schema is built: a $ref inside it that leads back here finds this id
    // instead of recursing without end.
    by_pointer_.emplace(pointer, id);
    // Built apart and then stored, because building adds nodes and may move the list; a reference
    // into it would not survive.
    Node node = build(schema, pointer);
    nodes_[id] = std::move(node);
    return id;
  }

  void refuse(const std::string& why, const std::string& pointer) {
    // Only the first refusal is kept; later ones may merely follow from it.
    if (!error_) error_ = why + " at " + pointer;
  }

  // Accepts 10 and 10.0, refuses -1, 2.5 and "10". The whole-number test comes first because
  // number_of needs a number, and the upper limit keeps the conversion to uint64_t defined.
  std::optional<uint64_t> count(const Value& v, std::string_view key, const std::string& pointer) {
    if (is_whole_number(v) && number_of(v) >= 0 &&
        number_of(v) <= static_cast<long double>(UINT64_MAX)) {
      return static_cast<uint64_t>(number_of(v));
    }
    refuse(std::string(key) + " is not a non-negative integer", pointer);
    return std::nullopt;
  }

  NodeId sub(const Value& v, const std::string& pointer) { return compile(v, pointer); }

  std::vector<NodeId> schema_list(const Value& v, std::string_view key,
                                  const std::string& pointer) {
    std::vector<NodeId> out;
    if (!v.is_array() || v.as_array().empty()) {
      refuse(std::string(key) + " is not a non-empty array", pointer);
      return out;
    }
    for (size_t i = 0; i < v.as_array().size(); ++i) {
      // The index is part of the pointer, so "#/anyOf/0" in a $ref finds this same node.
      out.push_back(sub(v.as_array()[i], pointer + "/" + std::to_string(i)));
    }
    return out;
  }

  // Follows a local reference from the root and compiles what it names. "#" alone skips the loop
  // and gives the root. "#/$defs/a~1b" is read as the tokens "$defs" and "a/b".
  std::optional<NodeId> resolve(const std::string& ref, const std::string& pointer) {
    if (ref.empty() || ref[0] != '#' || (ref.size() > 1 && ref[1] != '/')) {
      refuse("$ref \"" + ref + "\" is not a local JSON pointer", pointer);
      return std::nullopt;
    }
    const Value* at = &root_;
    std::string canonical = "#";
    size_t pos = 1;
    // pos rests on the slash before the next token. An empty token is allowed and looks up the
    // empty key.
    while (pos < ref.size()) {
      const size_t next = ref.find('/', pos + 1);
      const std::string raw =
          ref.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
      pos = next == std::string::npos ? ref.size() : next;
      std::string token;
      for (size_t i = 0; i < raw.size(); ++i) {
        // Both escapes are read in one pass, so "~01" gives "~1" and not "/".
        if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
          token += raw[i + 1] == '0' ? '~' : '/';
          ++i;
        } else if (raw[i] == '~' || raw[i] == '%') {
          refuse("$ref \"" + ref + "\" has an escape this validator does not read", pointer);
          return std::nullopt;
        } else {
          token += raw[i];
        }
      }
      const Value* next_value = nullptr;
      if (at->is_object()) {
        next_value = at->find(token);
      } else if (at->is_array() && !token.empty() &&
                 token.find_first_not_of("0123456789") == std::string::npos &&
                 (token.size() == 1 || token[0] != '0') && token.size() < 10) {
        // The token has one to nine digits here and no leading zero except "0" itself, so stoul
        // can neither throw nor overflow.
        const size_t index = std::stoul(token);
        if (index < at->as_array().size()) next_value = &at->as_array()[index];
      }
      if (next_value == nullptr) {
        refuse("$ref \"" + ref + "\" names nothing", pointer);
        return std::nullopt;
      }
      at = next_value;
      // Spelled exactly as build spells its pointers, because the node is looked up by this text.
      canonical += "/" + escape_pointer_token(token);
    }
    // The target may not have been reached by the walk yet; it is compiled now, and the walk later
    // finds it by its pointer.
    return compile(*at, canonical);
  }

  // Turns one schema into a node, compiling its children on the way. After a refusal it mostly
  // goes on to the next keyword; what it leaves unset does no harm, as the whole compilation
  // fails.
  Node build(const Value& schema, const std::string& pointer) {
    Node n;
    if (schema.is_bool()) {
      n.boolean = schema.as_bool();
      return n;
    }
    if (!schema.is_object()) {
      refuse("a schema is neither an object nor a boolean", pointer);
      return n;
    }
    const json::Object& object = schema.as_object();
    // With a repeated keyword the later one would silently replace or add to the earlier.
    if (json::sorted_members(object).size() != object.size()) {
      refuse("a schema repeats a keyword", pointer);
      return n;
    }
    for (const json::Member& m : object) {
      const std::string& k = m.key;
      const Value& v = m.value;
      const std::string here = pointer + "/" + escape_pointer_token(k);
      if (k == "$schema") {
        if (pointer != "#") refuse("$schema below the root", pointer);
        if (!v.is_string() || v.as_string() != kDraft202012)
          refuse("$schema is not draft 2020-12", pointer);
      } else if (k == "$defs") {
        if (!v.is_object()) {
          refuse("$defs is not an object", pointer);
          continue;
        }
        // Definitions are compiled even if no $ref names them, so an error in an unused one is
        // refused too.
        for (const json::Member& d : v.as_object())
          sub(d.value, here + "/" + escape_pointer_token(d.key));
      } else if (k == "$ref") {
        if (!v.is_string()) {
          refuse("$ref is not a string", pointer);
          continue;
        }
        n.ref = resolve(v.as_string(), pointer);
      } else if (k == "description") {
        if (!v.is_string()) refuse("description is not a string", pointer);
      } else if (k == "default") {
        // An annotation: any value, never inserted.
      } else if (k == "type") {
        if (v.is_string()) {
          const auto bit = type_bit(v.as_string());
          if (!bit) refuse("unknown type \"" + v.as_string() + "\"", pointer);
          n.types = bit.value_or(0);
        } else if (v.is_array() && !v.as_array().empty()) {
          for (const Value& t : v.as_array()) {
            const auto bit = t.is_string() ? type_bit(t.as_string()) : std::nullopt;
            // A bit already set means a repeated name, as in ["null", "null"].
            if (!bit || (n.types & *bit) != 0) {
              refuse("type list holds an unknown or repeated name", pointer);
              break;
            }
            n.types |= *bit;
          }
        } else {
          refuse("type is neither a name nor a list of names", pointer);
        }
      } else if (k == "enum") {
        if (!v.is_array()) {
          refuse("enum is not an array", pointer);
          continue;
        }
        n.enum_values = v.as_array();
      } else if (k == "const") {
        // A const of null is set as well and differs from having no const, because the optional
        // then holds a null value.
        n.const_value = v;
      } else if (k == "minLength") {
        n.min_length = count(v, k, pointer);
      } else if (k == "maxLength") {
        n.max_length = count(v, k, pointer);
      } else if (k == "minItems") {
        n.min_items = count(v, k, pointer);
      } else if (k == "maxItems") {
        n.max_items = count(v, k, pointer);
      } else if (k == "minProperties") {
        n.min_properties = count(v, k, pointer);
      } else if (k == "minimum" || k == "maximum") {
        if (!v.is_number()) {
          refuse(k + " is not a number", pointer);
          continue;
        }
        (k == "minimum" ? n.minimum : n.maximum) = v;
      } else if (k == "pattern") {
        if (!v.is_string()) {
          refuse("pattern is not a string", pointer);
          continue;
        }
        // PCRE2 requires both outputs, though the refusal reports neither.
        int code = 0;
        PCRE2_SIZE offset = 0;
        // UTF and UCP: the text is Unicode and classes follow it.
        // DOLLAR_ENDONLY: "$" is the end of the text as in ECMA-262, never
        // "before a final line feed".
        pcre2_code* compiled =
            pcre2_compile(reinterpret_cast<PCRE2_SPTR>(v.as_string().data()), v.as_string().size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, nullptr);
        if (compiled == nullptr) {
          refuse("pattern does not compile", pointer);
          continue;
        }
        n.pattern = std::shared_ptr<pcre2_code>(compiled, PcreDeleter{});
      } else if (k == "format") {
        if (v.is_string() && v.as_string() == "uuid") {
          n.format = Format::Uuid;
        } else if (v.is_string() && v.as_string() == "date-time") {
          n.format = Format::DateTime;
        } else {
          // Draft 2020-12 treats format as an annotation by default; here it is enforced, so a
          // format that could not be checked is refused.
          refuse("format is not one this validator asserts", pointer);
        }
      } else if (k == "required") {
        if (!v.is_array()) {
          refuse("required is not an array", pointer);
          continue;
        }
        for (const Value& name : v.as_array()) {
          if (!name.is_string()) {
            refuse("required holds a non-string", pointer);
            break;
          }
          for (const std::string& seen : n.required) {
            if (seen == name.as_string()) refuse("required repeats a name", pointer);
          }
          n.required.push_back(name.as_string());
        }
      } else if (k == "properties") {
        if (!v.is_object()) {
          refuse("properties is not an object", pointer);
          continue;
        }
        n.has_properties = true;
        for (const json::Member* p : json::sorted_members(v.as_object())) {
          n.properties.emplace_back(p->key,
                                    sub(p->value, here + "/" + escape_pointer_token(p->key)));
        }
      } else if (k == "additionalProperties") {
        // A plain true or false compiles to a boolean node, so checking needs no special case for
        // it.
        n.additional = sub(v, here);
      } else if (k == "items") {
        n.items = sub(v, here);
      } else if (k == "not") {
        n.not_schema = sub(v, here);
      } else if (k == "if") {
        n.if_schema = sub(v, here);
      } else if (k == "then") {
        n.then_schema = sub(v, here);
      } else if (k == "allOf") {
        n.all_of = schema_list(v, k, here);
      } else if (k == "anyOf") {
        n.any_of = schema_list(v, k, here);
      } else if (k == "oneOf") {
        n.one_of = schema_list(v, k, here);
      } else {
        // Refused rather than ignored, so a schema cannot seem to restrict something that is never
        // checked. "else" and "exclusiveMinimum" end up here.
        refuse("unknown keyword \"" + k + "\"", pointer);
      }
    }
    if (pointer == "#" && !schema.find("$schema")) refuse("no $schema", pointer);
    return n;
  }

  // Borrowed, so the schema must outlive the run. The nodes hold their own values and do not refer
  // back to it.
  const Value& root_;
  std::vector<Node> nodes_;
  // Canonical pointer to node id; it makes a $ref and the place it names share one node.
  std::map<std::string, NodeId> by_pointer_;
  std::optional<std::string> error_;
};

}  // namespace

// On failure the error is the first refusal with its place, such as "pattern does not compile at
// #/properties/a".
Result<SchemaValidator, std::string> compile_schema(const json::Value& schema) {
  auto nodes = Compiler(schema).run();
  if (!nodes) return fail(std::move(nodes).error());
  auto compiled = std::make_shared<SchemaValidator::Compiled>();
  compiled->nodes = std::move(nodes).value();
  return SchemaValidator(std::move(compiled));
}

// For schemas that are part of the program's catalog: a refusal is fatal instead of being
// returned, and its text is not passed on.
SchemaValidator compile_tool_schema(const json::Value& schema) {
  auto validator = compile_schema(schema);
  if (!validator) fatal("catalog schema");
  return std::move(validator).value();
}

}  // namespace harbrine
