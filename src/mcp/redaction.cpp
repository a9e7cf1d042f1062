#include "mcp/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "core/fatal.h"
#include "core/utf8.h"

namespace harbrine::mcp {

namespace {

// A token of one of the documented service formats, by its prefix and the
// characters that follow it. One row per prefix, tried in this order:
// the "sk-" secret keys of several AI providers; GitHub's personal access,
// OAuth, user-to-server, server-to-server and refresh tokens; its
// fine-grained personal access tokens; AWS long-term access key ids.
struct ServiceTokenFormat {
  std::string_view prefix;
  std::string_view body;
};
// clang-format off
constexpr ServiceTokenFormat kServiceTokenFormats[] = {
    {"sk-", "[A-Za-z0-9_-]{8,}"},
    {"ghp_", "[A-Za-z0-9_]+"},
    {"gho_", "[A-Za-z0-9_]+"},
    {"ghu_", "[A-Za-z0-9_]+"},
    {"ghs_", "[A-Za-z0-9_]+"},
    {"ghr_", "[A-Za-z0-9_]+"},
    {"github_pat_", "[A-Za-z0-9_]+"},
    {"AKIA", "[A-Z0-9]{16}"},
};
// clang-format on

// The private-key block markers: plain substrings, not patterns.
constexpr std::string_view kBeginBoundary = "-----BEGIN";
constexpr std::string_view kEndBoundary = "-----END";
constexpr std::string_view kPrivateKeyLabelEnd = "PRIVATE KEY-----";

// Each engine call gives up past this many steps; the text is then
// withheld whole rather than returned unchecked.
constexpr uint32_t kMatchLimit = 1'000'000;

// What a text must hold before a pattern is worth running: one of `words`
// (the pattern cannot match without it), or a run of `base64_run` base64
// characters. `folded`: words compared without ASCII case (they are written
// in lower case), and any text with a non-ASCII byte runs the pattern
// anyway, since Unicode case folding maps some non-ASCII letters (U+212A,
// U+017F) onto ASCII ones.
struct Prefilter {
  std::vector<std::string> words;
  bool folded = false;
  size_t base64_run = 0;
};

struct PatternSource {
  std::string text;
  Prefilter prefilter;
};

struct CodeDeleter {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct CompiledPattern {
  std::unique_ptr<pcre2_code, CodeDeleter> code;
  Prefilter prefilter;
};

}  // namespace

struct PatternList {
  std::vector<CompiledPattern> patterns;         // at most 16
  pcre2_match_context* match_context = nullptr;  // shared, never changed after building
  // By the lower-cased two bytes a word begins with: the patterns with such
  // a word. One pass over a text finds every pattern worth running.
  std::vector<uint16_t> bigrams = std::vector<uint16_t>(1u << 16, 0);
  // The same as one bit each (8 KiB, so the pass over a text stays in the
  // first-level cache): whether any pattern has such a word.
  std::vector<uint64_t> any_bigram = std::vector<uint64_t>((1u << 16) / 64, 0);
  uint16_t folded = 0;  // the patterns that any non-ASCII text runs
  uint16_t base64 = 0;  // the patterns waiting for a base64 run
  size_t base64_run = 0;
};

namespace {

// PCRE2's \s takes in U+180E and UCP's \b is built on a \w that leaves out
// marks and connector punctuation and takes in No (²). The patterns are
// written in the usual dialect and turned here into the exact Unicode forms:
// \s becomes the White_Space property, \b a boundary of lookarounds over
// the Unicode word characters.
std::string to_engine_dialect(std::string_view pattern) {
  static constexpr std::string_view kWord =
      "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]";
  const std::string boundary = "(?:(?<=" + std::string(kWord) + ")(?!" + std::string(kWord) +
                               ")|(?<!" + std::string(kWord) + ")(?=" + std::string(kWord) + "))";
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (next == 's') {
        out += "\\p{White_Space}";
      } else if (next == 'b') {
        out += boundary;
      } else {
        out += '\\';
        out += next;
      }
    } else {
      out += pattern[i];
    }
  }
  return out;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

size_t bigram(char a, char b) {
  return (static_cast<size_t>(static_cast<unsigned char>(ascii_lower(a))) << 8) |
         static_cast<unsigned char>(ascii_lower(b));
}

bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

bool word_at(const Prefilter& p, std::string_view text, size_t at) {
  for (const std::string& w : p.words) {
    if (text.size() - at < w.size()) continue;
    bool same = true;
    for (size_t i = 0; i < w.size() && same; ++i) {
      same = (p.folded ? ascii_lower(text[at + i]) : text[at + i]) == w[i];
    }
    if (same) return true;
  }
  return false;
}

// The patterns of `list` worth running on `text` (bit k for pattern k), in
// one pass; `non_ascii` says whether the text has a byte above 0x7F.
uint32_t worth_running(const PatternList& list, std::string_view text, bool* non_ascii = nullptr) {
  uint32_t hits = 0;
  bool high = false;
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) high = true;
    if (list.base64 != 0) {
      run = is_base64_char(c) ? run + 1 : 0;
      if (run >= list.base64_run) hits |= list.base64;
    }
    if (i + 1 == text.size()) break;
    const size_t b = bigram(c, text[i + 1]);
    if ((list.any_bigram[b / 64] & (uint64_t{1} << (b % 64))) == 0) continue;
    uint32_t candidates = list.bigrams[b] & ~hits;
    while (candidates != 0) {
      const int k = __builtin_ctz(candidates);
      candidates &= candidates - 1;
      if (word_at(list.patterns[static_cast<size_t>(k)].prefilter, text, i)) hits |= 1u << k;
    }
  }
  if (high) hits |= list.folded;
  if (non_ascii != nullptr) *non_ascii = high;
  return hits;
}

PatternList* compile_list(const std::vector<PatternSource>& sources) {
  auto* list = new PatternList;
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) fatal("redaction: out of memory");
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  for (const PatternSource& source : sources) {
    const std::string text = to_engine_dialect(source.text);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                         PCRE2_UTF | PCRE2_UCP, &code, &offset, cc);
    if (compiled == nullptr) fatal("redaction: a built-in pattern does not compile: " + text);
    // Without JIT (a build of the library lacking it) the interpreter runs.
    (void)pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    const auto bit = static_cast<uint16_t>(1u << list->patterns.size());
    for (const std::string& w : source.prefilter.words) {
      if (w.size() < 2) fatal("redaction: a prefilter word is shorter than two bytes");
      const size_t b = bigram(w[0], w[1]);
      list->bigrams[b] |= bit;
      list->any_bigram[b / 64] |= uint64_t{1} << (b % 64);
    }
    if (source.prefilter.folded) list->folded |= bit;
    if (source.prefilter.base64_run > 0) {
      list->base64 |= bit;
      list->base64_run = source.prefilter.base64_run;
    }
    list->patterns.push_back(
        {std::unique_ptr<pcre2_code, CodeDeleter>(compiled), source.prefilter});
  }
  if (list->patterns.size() > 16) fatal("redaction: too many patterns in one list");
  pcre2_compile_context_free(cc);
  list->match_context = pcre2_match_context_create(nullptr);
  if (list->match_context == nullptr) fatal("redaction: out of memory");
  pcre2_set_match_limit(list->match_context, kMatchLimit);
  return list;
}

std::string service_token_pattern() {
  std::string alternatives;
  for (const ServiceTokenFormat& f : kServiceTokenFormats) {
    if (!alternatives.empty()) alternatives += '|';
    alternatives += std::string(f.prefix) + std::string(f.body);
  }
  return "\\b(?:" + alternatives + ")\\b";
}

std::vector<std::string> service_token_prefixes() {
  std::vector<std::string> prefixes;
  for (const ServiceTokenFormat& f : kServiceTokenFormats) prefixes.emplace_back(f.prefix);
  return prefixes;
}

// The text being redacted.
class Subject {
 public:
  explicit Subject(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  void replace(std::string text) { text_ = std::move(text); }

 private:
  std::string text_;
};

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataDeleter>;

// One redaction call's match data: the patterns capture nothing, so one
// pair serves them all.
MatchData new_match_data() {
  MatchData data(pcre2_match_data_create(1, nullptr));
  if (!data) fatal("redaction: out of memory");
  return data;
}

enum class Replaced { None, Some, EngineError };

// Every match of one pattern replaced by "[redacted]", literally. An engine
// error is the match limit, chiefly.
Replaced replace_redacted(const CompiledPattern& pattern, pcre2_match_context* context,
                          pcre2_match_data* data, Subject& subject) {
  const std::string& s = subject.text();
  const auto* in = reinterpret_cast<PCRE2_SPTR>(s.data());
  int rc = pcre2_match(pattern.code.get(), in, s.size(), 0, PCRE2_NO_UTF_CHECK, data, context);
  if (rc == PCRE2_ERROR_NOMATCH) return Replaced::None;  // unchanged, not copied
  if (rc < 0) return Replaced::EngineError;
  const auto* replacement = reinterpret_cast<PCRE2_SPTR>(kRedacted.data());
  const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL |
                           PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
  std::string out(s.size() + 4 * kRedacted.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  // The first match is already in `data`; the engine goes on from there.
  rc = pcre2_substitute(pattern.code.get(), in, s.size(), 0, options | PCRE2_SUBSTITUTE_MATCHED,
                        data, context, replacement, kRedacted.size(),
                        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  if (rc == PCRE2_ERROR_NOMEMORY) {
    // `length` now says how much room the whole result needs.
    out.assign(length, '\0');
    rc = pcre2_substitute(pattern.code.get(), in, s.size(), 0, options, data, context, replacement,
                          kRedacted.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  }
  if (rc < 0) return Replaced::EngineError;
  out.resize(length);
  subject.replace(std::move(out));
  return Replaced::Some;
}

// The list's patterns in order, each on the output of the one before;
// `hits` are those worth running on the text as it is. False on an engine
// error.
bool apply_list(const PatternList& list, uint32_t hits, bool shortcuts, pcre2_match_data* data,
                Subject& subject) {
  for (size_t k = 0; k < list.patterns.size(); ++k) {
    if ((hits & (1u << k)) == 0) continue;
    switch (replace_redacted(list.patterns[k], list.match_context, data, subject)) {
      case Replaced::None:
        break;
      case Replaced::Some:
        if (shortcuts) hits = worth_running(list, subject.text());
        break;
      case Replaced::EngineError:
        return false;
    }
  }
  return true;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

const PatternList& credential_patterns() {
  static const PatternList* list = compile_list({
      // The user information of a URL of any scheme, up to the last "@" of
      // the token: a password may hold "/" or "@" itself.
      {R"((?i)[a-z][a-z0-9+.-]*://[^\s]+@)", {{"://"}, false, 0}},
      // An assignment or header whose name holds one of the secret words
      // (hyphens count as name characters, as in X-Api-Key), has PASS or
      // PASSPHRASE as one of its segments (DB_PASS, but not BYPASS or
      // PASSENGER_PORT), or ends in _PWD (MYSQL_PWD, but not PWD). An auth
      // scheme before the value ("Authorization: Bearer abc") goes with it;
      // taken alone as the value, the scheme word would leave the secret
      // after it in clear.
      {R"((?i)\b(?:[A-Z0-9_-]*(?:TOKEN|SECRET|PASSWORD|PASSWD|API[_-]?KEY|ACCESS_KEY|CREDENTIAL|PRIVATE_KEY)[A-Z0-9_-]*|(?:[A-Z0-9]+[_-])*PASS(?:PHRASE)?(?:[_-][A-Z0-9]+)*|[A-Z0-9_-]*_PWD|authorization)\s*[=:]\s*(?:(?:Basic|Bearer|Digest|Negotiate|Token)\s+)?(?:"[^"]*"|'[^']*'|[^\s;&]+))",
       {{"token", "secret", "pass", "api_key", "api-key", "apikey", "access_key", "credential",
         "private_key", "_pwd", "authorization"},
        true,
        0}},
      {R"((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)", {{"bearer"}, true, 0}},
      {service_token_pattern(), {service_token_prefixes(), false, 0}},
      {R"((?i)(?:--(?:token|password|passwd|pass|secret|api-key|apikey))(?:\s+|=)[^\s;&]+)",
       {{"--"}, false, 0}},
      // A user and password for curl and the like (-u bob:pw, --user=bob:pw);
      // a numeric user and group (docker run -u 1000:1000) stays.
      {R"((?<![^\s])(?:-u\s*|--user(?:\s+|=))[^\s:;&]+:(?![0-9]+(?![^\s;&]))[^\s;&]+)",
       {{"-u"}, false, 0}},
  });
  return *list;
}

const PatternList& log_secret_patterns() {
  static const PatternList* list = compile_list({
      {R"((?i)(?:set-cookie|cookie)\s*[:=].*)", {{"cookie"}, true, 0}},
      {R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)", {{"eyJ"}, false, 0}},
      {R"(-----[^\r\n]*PRIVATE KEY-----)", {{"-----"}, false, 0}},
      {R"([A-Za-z0-9+/]{48,}={0,2})", {{}, false, 48}},
  });
  return *list;
}

namespace {

// The credential patterns, then `extra` when given; the whole text becomes
// "[redacted]" when it is not UTF-8 or the engine fails.
constexpr uint32_t kEveryPattern = ~0u;

// The credential patterns, then `extra` when given; the whole text becomes
// "[redacted]" when it is not UTF-8 or the engine fails. Without
// `shortcuts` every pattern runs on every text and every text is checked
// for UTF-8 (the fuzz target's yardstick).
RedactedText redact_with(std::string_view text, const PatternList* extra, pcre2_match_data* data,
                         bool shortcuts) {
  Subject subject{std::string(text)};
  const PatternList& credentials = credential_patterns();
  bool non_ascii = true;
  const uint32_t hits = shortcuts ? worth_running(credentials, text, &non_ascii) : kEveryPattern;
  // ASCII is UTF-8; only other text needs the full check.
  bool ok = (!non_ascii || is_valid_utf8(text)) &&
            apply_list(credentials, hits, shortcuts, data, subject);
  if (ok && extra != nullptr) {
    const uint32_t extra_hits = shortcuts ? worth_running(*extra, subject.text()) : kEveryPattern;
    ok = apply_list(*extra, extra_hits, shortcuts, data, subject);
  }
  if (!ok) subject.replace(std::string(kRedacted));
  RedactedText out{subject.text(), false};
  out.redacted = out.text != text;
  return out;
}

std::vector<RedactedText> redact_lines(std::span<const std::string_view> lines, bool shortcuts) {
  MatchData data = new_match_data();
  const PatternList& log_patterns = log_secret_patterns();
  std::vector<RedactedText> out;
  out.reserve(lines.size());
  bool in_block = false;
  for (std::string_view line : lines) {
    const bool labelled = contains(line, kPrivateKeyLabelEnd);
    const bool opens = labelled && contains(line, kBeginBoundary);
    const bool closes = labelled && contains(line, kEndBoundary);
    if (opens) in_block = true;
    if (in_block) {
      out.push_back({std::string(kRedactedPrivateKey), true});
    } else {
      out.push_back(redact_with(line, &log_patterns, data.get(), shortcuts));
    }
    // After the line itself, so that the closing line is replaced too.
    if (closes) in_block = false;
  }
  return out;
}

}  // namespace

RedactedText redact_text(std::string_view text) {
  MatchData data = new_match_data();
  return redact_with(text, nullptr, data.get(), true);
}

RedactedText fit_output_limit(RedactedText text, size_t max_code_points) {
  if (!text.redacted) return text;
  const std::string& s = text.text;
  size_t cut = 0;
  size_t points = 0;
  // The byte offset after the first `max_code_points` code points.
  while (cut < s.size()) {
    if ((static_cast<unsigned char>(s[cut]) & 0xC0) != 0x80) {
      if (points == max_code_points) break;
      ++points;
    }
    ++cut;
  }
  if (cut == s.size()) return text;
  // A marker that starts before the cut and ends after it goes whole.
  const size_t from = cut >= kRedacted.size() ? cut - kRedacted.size() + 1 : 0;
  if (const size_t m = s.find(kRedacted, from); m != std::string::npos && m < cut) cut = m;
  text.text.resize(cut);
  return text;
}

std::vector<RedactedText> redact_log_lines(std::span<const std::string_view> lines) {
  return redact_lines(lines, true);
}

std::vector<RedactedText> redact_log_lines_without_shortcuts(
    std::span<const std::string_view> lines) {
  return redact_lines(lines, false);
}

}  // namespace harbrine::mcp
