// The one JSON layer of the program.
//
// Reading produces a tree that keeps what the text said: every member of an
// object in document order (duplicates included), and each number's kind and
// exact value as written, so `1` and `1.0` stay different and 64-bit integers
// are exact. Each record reader applies its own rules on this tree (last
// duplicate wins for the store, duplicates refused for the socket records...).
//
// Writing has three forms: pretty with two-space indentation and byte-ordered
// keys (config.json), compact in declaration order, and compact byte-ordered
// (snapshots, digests, frames). All three escape only `"`, `\` and control
// characters (\b \t \n \f \r, else \u00xx in lower case).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/result.h"

namespace harbrine::json {

enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

// A number written with a fraction or an exponent (or an integer too large for
// 64 bits). `text` is the number exactly as it stood in the document; values
// built in code leave it empty.
struct Float {
  double value = 0;
  std::string text;
};

struct Null {};

class Value {
 public:
  // The bodies follow Member's definition: building the variant needs
  // Member complete, and clang checks that where the body stands.
  Value() = default;          // null
  Value(Null);                // NOLINT(implicit)
  Value(std::nullptr_t);      // NOLINT(implicit)
  Value(bool b);              // NOLINT(implicit)
  Value(uint64_t u);          // NOLINT(implicit)
  Value(int64_t i);           // NOLINT(implicit): stored as Unsigned when >= 0
  Value(int i);               // NOLINT(implicit)
  Value(unsigned u);          // NOLINT(implicit)
  Value(double d);            // NOLINT(implicit)
  Value(Float f);             // NOLINT(implicit)
  Value(std::string s);       // NOLINT(implicit)
  Value(std::string_view s);  // NOLINT(implicit)
  Value(const char* s);       // NOLINT(implicit)
  Value(Array a);             // NOLINT(implicit)
  Value(Object o);            // NOLINT(implicit)

  static Value array();
  static Value object();

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    return kind() == Kind::Unsigned || kind() == Kind::Signed || kind() == Kind::Float;
  }
  // An integer written without fraction or exponent that fits 64 bits.
  bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Signed; }

  // Accessors; calling the wrong one is a broken invariant (fatal).
  bool as_bool() const;
  uint64_t as_unsigned() const;   // Kind::Unsigned only
  int64_t as_signed() const;      // Kind::Signed only (always negative)
  const Float& as_float() const;  // Kind::Float only
  double as_double() const;       // any number, converted
  const std::string& as_string() const;
  std::string& as_string();
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  // The last member named `key`, or null when there is none (objects only;
  // any other kind answers null).
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Replaces every member named `key` by one member at the position of the
  // first, or appends it. Objects only.
  void put(std::string key, Value value);
  // Removes every member named `key`; true when one was there. Objects only.
  bool erase(std::string_view key);

  // Structural equality; numbers compare by kind and value (not by text), and
  // objects member by member in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<Null, bool, uint64_t, int64_t, Float, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value(Null) {}
inline Value::Value(std::nullptr_t) {}
inline Value::Value(bool b) : v_(b) {}
inline Value::Value(uint64_t u) : v_(u) {}
inline Value::Value(int i) : Value(static_cast<int64_t>(i)) {}
inline Value::Value(unsigned u) : v_(static_cast<uint64_t>(u)) {}
inline Value::Value(double d) : v_(Float{d, {}}) {}
inline Value::Value(Float f) : v_(std::move(f)) {}
inline Value::Value(std::string s) : v_(std::move(s)) {}
inline Value::Value(std::string_view s) : v_(std::string(s)) {}
inline Value::Value(const char* s) : v_(std::string(s)) {}
inline Value::Value(Array a) : v_(std::move(a)) {}
inline Value::Value(Object o) : v_(std::move(o)) {}
inline Value Value::array() { return Value(Array{}); }
inline Value Value::object() { return Value(Object{}); }

// ---- reading ----

struct ParseError {
  std::string message;  // includes " at line L column C"
  size_t line = 0;      // 1-based
  size_t column = 0;    // 1-based, in bytes
};

// Parses exactly one JSON value; only white space may follow it. Arrays and
// objects may nest `max_depth` levels (the level max_depth + 1 is an error).
// A leading byte-order mark is refused, as are invalid UTF-8, comments,
// trailing commas and numbers that overflow a double.
Result<Value, ParseError> parse(std::string_view text, size_t max_depth);

// The members of an object in ascending byte order of their keys, where a key
// written more than once keeps only its last occurrence.
std::vector<const Member*> sorted_members(const Object& object);

// Drops earlier duplicates at every level (last occurrence wins), so a stored
// copy carries each key once. Order is otherwise kept.
void dedupe_last_wins(Value& value);

// ---- writing ----

// Appends `s` as a quoted JSON string with the minimal escapes.
void append_string(std::string& out, std::string_view s);

// Shortest text that reads back as the same double; a whole value gets ".0"
// (1.0, 100.0). Not for non-finite values.
std::string format_double(double d);
// Same for a single-precision value (1.1f gives "1.1").
std::string format_float(float f);

enum class Layout { Compact, Pretty };

// A streaming writer for records that are rendered straight from their fields.
// The caller gives keys in the order it wants them written.
class Writer {
 public:
  explicit Writer(std::string& out, Layout layout = Layout::Compact) : out_(out), layout_(layout) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void number(uint64_t u);
  void number(int64_t i);
  void number(double d);  // format_double; a non-finite value is written as null
  // A number already rendered (for example format_float's text).
  void number_text(std::string_view text);
  void string(std::string_view s);

  // A whole value; objects in byte order of keys (last duplicate wins) when
  // `sorted`, else as they stand. A Float with its original text is written
  // as the shortest form of its value, never as the text.
  void value(const Value& v, bool sorted);

 private:
  void before_value();
  // A comma when `comma`, then the line break and indent of the pretty layout.
  void separator(bool comma);

  std::string& out_;
  Layout layout_;
  struct Frame {
    bool object;
    size_t count;
  };
  std::vector<Frame> stack_;
  bool after_key_ = false;
};

// Whole-value renderers.
std::string write_pretty_sorted(const Value& v);  // two-space indent, byte order
std::string write_compact(const Value& v);        // document/declaration order
std::string write_canonical(const Value& v);      // compact, byte order

}  // namespace harbrine::json
