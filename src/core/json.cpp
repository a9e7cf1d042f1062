/*
 * Holds a JSON document as a tree of variant values, builds that tree from text and renders it
 * again. parse() lets nlohmann tokenize and sends its events to TreeBuilder, which hangs each
 * value on the innermost open container and turns faults into a line and column. Objects are plain
 * member lists, so lookup, editing and sorting each settle what a repeated key means. Writer
 * tracks the open containers on a stack, which decides commas and indents and exposes calls made
 * out of order. Misuse of a Value accessor or of the Writer ends in fatal(), while bad input text
 * comes back as a ParseError.
 */
#include "core/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/fatal.h"

namespace harbrine::json {

namespace {

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Unsigned:
      return "unsigned";
    case Kind::Signed:
      return "signed";
    case Kind::Float:
      return "float";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  // Reached only when k holds none of the listed enumerators; there is no default case, so a
  // compiler can warn when a new Kind lacks a name.
  return "?";
}

// Being noreturn lets the accessors end on this call without a return value. as_bool() on a null
// reports "json: as_bool asked of a null value".
[[noreturn]] void wrong_kind(const char* wanted, Kind actual) {
  fatal(std::string("json: ") + wanted + " asked of a " + kind_name(actual) + " value");
}

}  // namespace

// ---- Value ----

Value::Value(int64_t i) {
  // Non-negative input goes to the unsigned alternative, so 5 has one form whichever integer
  // constructor made it. Otherwise operator==, which compares kinds first, would find two fives
  // unequal.
  if (i >= 0) {
    v_ = static_cast<uint64_t>(i);
  } else {
    v_ = i;
  }
}

bool Value::as_bool() const {
  if (const auto* p = std::get_if<bool>(&v_)) return *p;
  wrong_kind("as_bool", kind());
}

uint64_t Value::as_unsigned() const {
  if (const auto* p = std::get_if<uint64_t>(&v_)) return *p;
  wrong_kind("as_unsigned", kind());
}

// Fatal for 5 as well as for a string, because non-negative integers are stored as Unsigned; check
// kind() first.
int64_t Value::as_signed() const {
  if (const auto* p = std::get_if<int64_t>(&v_)) return *p;
  wrong_kind("as_signed", kind());
}

const Float& Value::as_float() const {
  if (const auto* p = std::get_if<Float>(&v_)) return *p;
  wrong_kind("as_float", kind());
}

// Integers beyond 2^53 may be rounded: 9007199254740993 comes back as 9007199254740992.
double Value::as_double() const {
  switch (kind()) {
    case Kind::Unsigned:
      return static_cast<double>(std::get<uint64_t>(v_));
    case Kind::Signed:
      return static_cast<double>(std::get<int64_t>(v_));
    case Kind::Float:
      return std::get<Float>(v_).value;
    default:
      wrong_kind("as_double", kind());
  }
}

const std::string& Value::as_string() const {
  if (const auto* p = std::get_if<std::string>(&v_)) return *p;
  wrong_kind("as_string", kind());
}

std::string& Value::as_string() {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  wrong_kind("as_string", kind());
}

const Array& Value::as_array() const {
  if (const auto* p = std::get_if<Array>(&v_)) return *p;
  wrong_kind("as_array", kind());
}

Array& Value::as_array() {
  if (auto* p = std::get_if<Array>(&v_)) return *p;
  wrong_kind("as_array", kind());
}

const Object& Value::as_object() const {
  if (const auto* p = std::get_if<Object>(&v_)) return *p;
  wrong_kind("as_object", kind());
}

Object& Value::as_object() {
  if (auto* p = std::get_if<Object>(&v_)) return *p;
  wrong_kind("as_object", kind());
}

const Value* Value::find(std::string_view key) const {
  const auto* object = std::get_if<Object>(&v_);
  if (object == nullptr) return nullptr;
  // Walking backwards makes the first hit the last occurrence: for {"a":1,"a":2} the answer is 2.
  // The pointer leads into the member vector, so adding or removing members can invalidate it.
  for (auto it = object->rbegin(); it != object->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting const away is allowed because this object is not const here.
  return const_cast<Value*>(std::as_const(*this).find(key));
}

void Value::put(std::string key, Value value) {
  Object& object = as_object();
  auto first =
      std::find_if(object.begin(), object.end(), [&](const Member& m) { return m.key == key; });
  if (first == object.end()) {
    // The key is moved only now, after the search that compares against it has finished.
    object.push_back(Member{std::move(key), std::move(value)});
    return;
  }
  // The first occurrence keeps its place and takes the new value: putting a=9 into a=1, b=2, a=3
  // leaves a=9, b=2.
  first->value = std::move(value);
  // Starting at first + 1 spares the member just written. remove_if shifts the survivors forward
  // and erase cuts off the leftover tail.
  object.erase(
      std::remove_if(first + 1, object.end(), [&](const Member& m) { return m.key == key; }),
      object.end());
}

bool Value::erase(std::string_view key) {
  return std::erase_if(as_object(), [&](const Member& m) { return m.key == key; }) > 0;
}

bool operator==(const Value& a, const Value& b) {
  // With equal kinds established, each std::get below names the alternative both sides hold. This
  // also makes 1 and 1.0 unequal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return std::get<bool>(a.v_) == std::get<bool>(b.v_);
    case Kind::Unsigned:
      return std::get<uint64_t>(a.v_) == std::get<uint64_t>(b.v_);
    case Kind::Signed:
      return std::get<int64_t>(a.v_) == std::get<int64_t>(b.v_);
    case Kind::Float:
      // The source text is ignored, so 1.0 equals 1.00. A NaN is unequal even to itself.
      return std::get<Float>(a.v_).value == std::get<Float>(b.v_).value;
    case Kind::String:
      return std::get<std::string>(a.v_) == std::get<std::string>(b.v_);
    case Kind::Array:
      // Comparing the elements comes back to this operator, so call depth follows the nesting of
      // the data.
      return std::get<Array>(a.v_) == std::get<Array>(b.v_);
    case Kind::Object:
      return std::get<Object>(a.v_) == std::get<Object>(b.v_);
  }
  return false;
}

// ---- reading ----

namespace {

// 1-based line and byte column of `offset` (clamped to the end of the text).
ParseError error_at(std::string_view text, size_t offset, const std::string& reason) {
  offset = std::min(offset, text.size());
  size_t line = 1;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  size_t column = offset - line_start + 1;
  return ParseError{
      reason + " at line " + std::to_string(line) + " column " + std::to_string(column), line,
      column};
}

// Offset of the n-th (1-based) '[' or '{' outside strings. Only called for text
// the parser has already accepted up to that bracket, so strings are well
// formed.
size_t nth_open_bracket(std::string_view text, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      // Skips a whole string so brackets inside it do not count; the loop stops on the closing
      // quote and the outer loop steps past it.
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        // Steps over the escaped character, so \" does not end the string early.
        if (text[i] == '\\') ++i;
      }
    } else if (c == '[' || c == '{') {
      if (++seen == n) return i;
    }
  }
  return text.size();
}

// nlohmann's parse messages read "syntax error while parsing <context> -
// <what>[; expected <token>]"; this turns them into a short reason of our own.
std::string reason_from(const std::string& what) {
  std::string_view w(what);
  // Drop "[json.exception.parse_error.101] parse error at line 1, column 2: ".
  if (auto colon = w.find(": "); colon != std::string_view::npos) w.remove_prefix(colon + 2);
  auto dash = w.find(" - ");
  // A message without the usual context part is passed on whole.
  if (dash == std::string_view::npos) return std::string(w);
  w.remove_prefix(dash + 3);

  constexpr std::string_view kUnexpected = "unexpected ";
  if (!w.starts_with(kUnexpected)) {
    // A lexer fault: "invalid literal; last read: '...'" (the token read may
    // hold any bytes, so it stays out of the message).
    return std::string(w.substr(0, w.find("; last read:")));
  }
  w.remove_prefix(kUnexpected.size());
  auto semi = w.find("; expected ");
  std::string_view token = w.substr(0, semi);
  // 11 is the length of "; expected ". With no such part, semi is npos, token is the rest of the
  // message and expected stays empty.
  std::string_view expected =
      semi == std::string_view::npos ? std::string_view{} : w.substr(semi + 11);
  // Tested before the expected token, so truncated input is reported as such whatever the parser
  // was waiting for.
  if (token == "end of input") return "unexpected end of input";
  // For example, "unexpected ']'; expected '[', '{', or a literal" becomes "expected value".
  if (expected == "'[', '{', or a literal") return "expected value";
  if (expected == "string literal") return "expected object key";
  if (expected == "':'") return "expected ':'";
  // The message names only the closing bracket, but a comma could also stand there, so the reason
  // gives both.
  if (expected == "'}'") return "expected ',' or '}'";
  if (expected == "']'") return "expected ',' or ']'";
  if (expected == "end of input") return "trailing characters after the value";
  return "unexpected " + std::string(token);
}

// Builds the tree without recursion: `open_` holds the containers being
// filled, each one the last element of its parent, which is not touched again
// until the child closes, so the pointers stay valid.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  // The text is held as a view, so it must outlive the builder.
  TreeBuilder(std::string_view text, size_t max_depth) : text_(text), max_depth_(max_depth) {}

  // In these event handlers, true lets nlohmann go on and false stops the parse.
  bool null() { return scalar(Value()); }
  bool boolean(bool b) { return scalar(Value(b)); }
  bool number_integer(json::number_integer_t i) { return scalar(Value(static_cast<int64_t>(i))); }
  bool number_unsigned(json::number_unsigned_t u) {
    return scalar(Value(static_cast<uint64_t>(u)));
  }
  bool number_float(json::number_float_t d, const json::string_t& text) {
    return scalar(Value(Float{d, text}));
  }
  bool string(json::string_t& s) { return scalar(Value(std::move(s))); }
  bool binary(json::binary_t& /*unused*/) { return false; }  // never produced by JSON text

  bool start_object(size_t /*size*/) { return open(Value::object()); }
  bool start_array(size_t /*size*/) { return open(Value::array()); }
  bool key(json::string_t& k) {
    // Adds the member with a null placeholder, which slot() hands to the value that follows.
    // Repeated keys are added again, not merged.
    open_.back()->as_object().push_back(Member{std::move(k), Value()});
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(size_t position, const std::string& last_token, const json::exception& ex) {
    // The first recorded error stands.
    if (error_) return false;
    if (ex.id == 406) {
      // Overflow: the token is the number itself, ending at `position`.
      size_t start = position >= last_token.size() ? position - last_token.size() : 0;
      error_ = error_at(text_, start, "number out of range");
    } else {
      // `position` counts the byte that gave the fault away.
      size_t offset = position > 0 ? position - 1 : 0;
      // Once the root is complete, a fault can only come from what follows it, so the parser's own
      // wording is replaced.
      error_ =
          error_at(text_, offset,
                   root_done_ ? "trailing characters after the value" : reason_from(ex.what()));
    }
    return false;
  }

  Value take_root() { return std::move(root_); }
  // Moving out of the optional leaves it engaged with an emptied error, so take it once.
  std::optional<ParseError> take_error() { return std::move(error_); }

 private:
  // Finds where the next value belongs: the root, a new array element, or the member key() has
  // just added. Call it once per value, since an array grows on each call.
  Value* slot() {
    if (open_.empty()) return &root_;
    Value& top = *open_.back();
    if (top.is_array()) {
      // Growth may move the earlier elements, but those are closed by now and open_ holds no
      // pointer to them.
      top.as_array().emplace_back();
      return &top.as_array().back();
    }
    return &top.as_object().back().value;  // key() added the member
  }

  bool scalar(Value v) {
    *slot() = std::move(v);
    // A scalar outside all containers is the whole document.
    if (open_.empty()) root_done_ = true;
    return true;
  }

  bool open(Value container) {
    // Counted before the depth test, so the refused bracket is included when its position is
    // looked up.
    ++opened_;
    // open_.size() is the depth before this container. With a limit of 2, the third bracket of [[[
    // finds size 2 and is refused at offset 2; a limit of 0 still admits a bare scalar.
    if (open_.size() >= max_depth_) {
      error_ = error_at(text_, nth_open_bracket(text_, opened_),
                        "nesting deeper than " + std::to_string(max_depth_) + " levels");
      return false;
    }
    // The slot must be found before the push, while the parent is still on top.
    Value* s = slot();
    *s = std::move(container);
    open_.push_back(s);
    return true;
  }

  bool close() {
    // Drops only the pointer; the container itself lives on in its parent or in root_.
    open_.pop_back();
    if (open_.empty()) root_done_ = true;
    return true;
  }

  std::string_view text_;
  size_t max_depth_;
  // open_ points into this value, so the builder must not be moved while parsing.
  Value root_;
  std::vector<Value*> open_;
  size_t opened_ = 0;  // brackets seen so far, to place a depth error
  bool root_done_ = false;
  std::optional<ParseError> error_;
};

}  // namespace

Result<Value, ParseError> parse(std::string_view text, size_t max_depth) {
  // nlohmann skips a byte-order mark without a word; our files never carry one.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return make_err(error_at(text, 0, "byte-order mark not allowed"));
  }
  TreeBuilder builder(text, max_depth);
  bool ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &builder,
                                      nlohmann::json::input_format_t::json, /*strict=*/true,
                                      /*ignore_comments=*/false);
  // Checked before ok, because the recorded error carries the position and reason.
  if (auto error = builder.take_error()) return make_err(std::move(*error));
  if (!ok) return make_err(error_at(text, text.size(), "invalid JSON"));  // not expected
  return builder.take_root();
}

// The result points into the object, which must outlive it and keep its members in place.
std::vector<const Member*> sorted_members(const Object& object) {
  std::vector<const Member*> all;
  all.reserve(object.size());
  for (const Member& m : object) all.push_back(&m);
  // Stable, so among equal keys the document order survives and the last one
  // of each run is the last occurrence. std::string compares bytes unsigned.
  std::stable_sort(all.begin(), all.end(),
                   [](const Member* a, const Member* b) { return a->key < b->key; });
  std::vector<const Member*> out;
  out.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // An entry is kept only if the next key differs. Keys b, a, a sort to a, a, b; the first a is
    // skipped, the second a and b stay.
    if (i + 1 == all.size() || all[i + 1]->key != all[i]->key) out.push_back(all[i]);
  }
  return out;
}

void dedupe_last_wins(Value& value) {
  // An explicit work list replaces recursion, so deep nesting does not use up the call stack.
  std::vector<Value*> pending{&value};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (v->is_array()) {
      for (Value& e : v->as_array()) pending.push_back(&e);
    } else if (v->is_object()) {
      Object& object = v->as_object();
      std::vector<bool> keep(object.size());
      bool dropped = false;
      {
        // Holds views of the keys, so it lives in its own block and is gone before the members are
        // moved.
        std::unordered_set<std::string_view> seen;
        // Going backwards, the first insertion of a key is its last occurrence. The test runs
        // before the decrement, so the unsigned index stops cleanly at 0 and an empty object is
        // skipped.
        for (size_t i = object.size(); i-- > 0;) {
          keep[i] = seen.insert(object[i].key).second;
          dropped = dropped || !keep[i];
        }
      }
      if (dropped) {
        Object kept;
        for (size_t i = 0; i < object.size(); ++i) {
          if (keep[i]) kept.push_back(std::move(object[i]));
        }
        // The list must be replaced before the children are queued, or the queued pointers would
        // lead into discarded storage.
        object = std::move(kept);
      }
      for (Member& m : object) pending.push_back(&m.value);
    }
  }
}

// ---- writing ----

namespace {

// Whether any of the eight bytes at `p` is a control character, a quotation
// mark or a backslash (exact: the usual has-less-than and has-zero tests).
bool block_needs_escape(const char* p) {
  // Needs eight readable bytes at p; memcpy lets them start at any alignment.
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  // Subtracting 0x20 sets the top bit of a smaller byte: 0x1f becomes 0xff, while 0x20 becomes 0.
  // Masking with ~w leaves out bytes of 0x80 and up. A borrow can mark a neighbour too, but only
  // when a real match caused it.
  const uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
  // The XOR turns a matching byte into zero, which the subtraction of 1 below then exposes in its
  // top bit.
  const uint64_t q = w ^ (kOnes * '"');
  const uint64_t b = w ^ (kOnes * '\\');
  return (control | ((q - kOnes) & ~q & kHigh) | ((b - kOnes) & ~b & kHigh)) != 0;
}

bool needs_escape(std::string_view s) {
  size_t i = 0;
  while (i + 8 <= s.size() && !block_needs_escape(s.data() + i)) i += 8;
  return std::any_of(s.begin() + static_cast<ptrdiff_t>(i), s.end(), [](char ch) {
    // Without the cast, a signed char would make UTF-8 bytes negative and they would pass for
    // control characters.
    const auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == '"' || c == '\\';
  });
}

}  // namespace

// s must not view into out, because growing out may move the bytes s refers to.
void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Most text needs no escape at all: one append makes room for it and both
  // quotation marks.
  if (!needs_escape(s)) {
    const size_t at = out.size();
    // Fills the whole width with quotation marks, then overwrites the middle: for ab, four marks
    // become "ab" in quotes.
    out.append(s.size() + 2, '"');
    std::memcpy(out.data() + at + 1, s.data(), s.size());
    return;
  }
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  for (;;) {
    // Most text needs no escape at all: skip eight plain bytes at a time.
    while (i + 8 <= s.size() && !block_needs_escape(s.data() + i)) i += 8;
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i++]);
    // A plain byte stays in the pending run, which is copied in one piece later.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Goes back to the byte to escape, so the run ends just before it and the next one starts just
    // after. For a, line break, b: "a" is copied, run becomes 2, and b is left for the final
    // append.
    --i;
    out.append(s.substr(run, i - run));
    run = i + 1;
    out.push_back('\\');
    switch (c) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case '\b':
        out.push_back('b');
        break;
      case '\t':
        out.push_back('t');
        break;
      case '\n':
        out.push_back('n');
        break;
      case '\f':
        out.push_back('f');
        break;
      case '\r':
        out.push_back('r');
        break;
      default:
        out.append("u00");
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
        break;
    }
    ++i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

namespace {

template <class F>
std::string shortest(F f) {
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, f);
  // to_chars writes no terminating zero, so the length comes from the end pointer.
  std::string s(buf, result.ptr);
  // A whole value still reads back as a float: 1.0, not 1.
  if (std::isfinite(f) && s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

std::string format_double(double d) { return shortest(d); }
// Formats at float precision; widening 1.1f first would print 1.100000023841858.
std::string format_float(float f) { return shortest(f); }

namespace {

// A comma, a line break and the spaces of any indent a document reaches in
// practice: one append writes a member's separator and indent together.
constexpr size_t kPadSpaces = 256;
constexpr auto kSeparatorPad = [] {
  std::array<char, 2 + kPadSpaces> pad{};
  pad.fill(' ');
  pad[0] = ',';
  pad[1] = '\n';
  return pad;
}();

}  // namespace

void Writer::separator(bool comma) {
  if (layout_ != Layout::Pretty) {
    if (comma) out_.push_back(',');
    return;
  }
  // Uses the depth at the time of the call, so closing functions pop their frame first to line up
  // with the opening line.
  const size_t indent = stack_.size() * 2;
  // Beyond 128 levels the prepared pad is too short, so the pieces are appended separately.
  if (indent > kPadSpaces) {
    if (comma) out_.push_back(',');
    out_.push_back('\n');
    out_.append(indent, ' ');
    return;
  }
  // Without a comma the copy starts one character later, at the line break. At depth 1 that is 3
  // characters, or 4 with the comma.
  out_.append(kSeparatorPad.data() + (comma ? 0 : 1), (comma ? 2 : 1) + indent);
}

void Writer::before_value() {
  // key() has already written the separator and counted the member, so its value must do neither.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& top = stack_.back();
  if (top.object) fatal("json writer: a value inside an object needs a key first");
  // The old count is tested, so the first element gets no comma but still gets its line break in
  // the pretty layout.
  separator(top.count++ > 0);
}

void Writer::key(std::string_view k) {
  if (stack_.empty() || !stack_.back().object || after_key_) {
    fatal("json writer: key outside an object or without a value");
  }
  separator(stack_.back().count++ > 0);
  append_string(out_, k);
  if (layout_ == Layout::Pretty) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::begin_object() {
  // Must run before the push, since the separator belongs to the parent container.
  before_value();
  out_.push_back('{');
  stack_.push_back(Frame{true, 0});
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  stack_.push_back(Frame{false, 0});
}

void Writer::end_object() {
  if (stack_.empty() || !stack_.back().object || after_key_) {
    fatal("json writer: end_object without a matching begin_object");
  }
  // Read before the pop discards the frame. An empty object then stays {} on one line.
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && layout_ == Layout::Pretty) separator(false);
  out_.push_back('}');
}

void Writer::end_array() {
  // No after_key_ test is needed: key() demands an object on top, and begin_array() clears the
  // flag through before_value().
  if (stack_.empty() || stack_.back().object) {
    fatal("json writer: end_array without a matching begin_array");
  }
  size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && layout_ == Layout::Pretty) separator(false);
  out_.push_back(']');
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::number(uint64_t u) {
  before_value();
  out_.append(std::to_string(u));
}

void Writer::number(int64_t i) {
  before_value();
  out_.append(std::to_string(i));
}

void Writer::number(double d) {
  if (!std::isfinite(d)) {
    // JSON has no notation for infinity or NaN. null() does its own before_value(), so calling it
    // here first would fail after a key or add a second separator.
    null();
    return;
  }
  number_text(format_double(d));
}

void Writer::number_text(std::string_view text) {
  // The text goes out unquoted and unchecked, so the caller must supply a valid JSON number.
  before_value();
  out_.append(text);
}

void Writer::string(std::string_view s) {
  before_value();
  append_string(out_, s);
}

// Recurses once per nesting level and passes `sorted` down, so the order applies to inner objects
// too.
void Writer::value(const Value& v, bool sorted) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      break;
    case Kind::Bool:
      boolean(v.as_bool());
      break;
    case Kind::Unsigned:
      number(v.as_unsigned());
      break;
    case Kind::Signed:
      number(v.as_signed());
      break;
    case Kind::Float:
      number(v.as_float().value);
      break;
    case Kind::String:
      string(v.as_string());
      break;
    case Kind::Array:
      begin_array();
      for (const Value& e : v.as_array()) value(e, sorted);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      if (sorted) {
        for (const Member* m : sorted_members(v.as_object())) {
          key(m->key);
          value(m->value, sorted);
        }
      } else {
        for (const Member& m : v.as_object()) {
          key(m.key);
          value(m.value, sorted);
        }
      }
      end_object();
      break;
  }
}

std::string write_pretty_sorted(const Value& v) {
  std::string out;
  Writer(out, Layout::Pretty).value(v, /*sorted=*/true);
  return out;
}

// Repeated keys are all written, as they stand in the tree.
std::string write_compact(const Value& v) {
  std::string out;
  Writer(out, Layout::Compact).value(v, /*sorted=*/false);
  return out;
}

// Trees that differ only in the order of distinct keys give the same text: {"b":1,"a":2} is
// written as {"a":2,"b":1}.
std::string write_canonical(const Value& v) {
  std::string out;
  Writer(out, Layout::Compact).value(v, /*sorted=*/true);
  return out;
}

}  // namespace harbrine::json
