// Throughput of log redaction over a generated 16 MiB log (lines of about
// 100 bytes, one in twenty carrying a credential, one in fifty with
// non-ASCII text), in calls of 200 lines as the logs tool makes them. Goal:
// at least 50 MB/s, and five times the naive loop beside it (each of the
// documented patterns interpreted, without JIT, and substituted into a new
// copy of every line). The generator is fixed-seeded.
#include <benchmark/benchmark.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "generated_lines.h"
#include "mcp/redaction.h"

namespace {

using namespace harbrine;

constexpr size_t kLinesPerCall = 200;

const bench::GeneratedLines& input() {
  static const bench::GeneratedLines in = [] {
    static constexpr std::string_view kCredentials[] = {
        "connecting to postgres://app:s3cret@db.local:5432/app",
        "env GITHUB_TOKEN=ghp_abcdefghijklmnopqrstuvwxyz0123456789 loaded",
        "GET /api Authorization: Bearer eyJhbGciOi.eyJzdWIiOiIxMjM0.c2lnbmF0dXJlMTIz",
        "aws key AKIAABCDEFGHIJKLMNOP in use",
        "deploy --token abcdef0123456789 --region eu",
        "Set-Cookie: session=0123456789abcdef; Path=/; HttpOnly",
    };
    size_t n = 0;
    return bench::generate_lines([&](std::mt19937& rng) {
      std::string line = "2026-12-19T07:45:12.345Z INFO request";
      if (n % 20 == 7) {
        line += " ";
        line += kCredentials[(n / 20) % std::size(kCredentials)];
      } else {
        const size_t words = std::uniform_int_distribution<size_t>(6, 12)(rng);
        for (size_t i = 0; i < words; ++i) {
          line += " " + bench::random_word(rng, 2, 9, "abcdefghijklmnopqrstuvwxyz_-.0123456789/:");
        }
        if (n % 50 == 3) line += " caf\u00e9 \u2014 \u00fcber";
      }
      ++n;
      return line;
    });
  }();
  return in;
}

void BM_RedactLogLines(benchmark::State& state) {
  const bench::GeneratedLines& in = input();
  size_t redacted = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < in.lines.size(); i += kLinesPerCall) {
      const size_t n = std::min(kLinesPerCall, in.lines.size() - i);
      const auto out = mcp::redact_log_lines(std::span(in.lines).subspan(i, n));
      for (const auto& line : out) redacted += line.redacted;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
  state.counters["redacted_lines"] = static_cast<double>(redacted) / state.iterations();
}
BENCHMARK(BM_RedactLogLines)->Unit(benchmark::kMillisecond);

// The yardstick: the documented patterns as written, interpreted, each
// substituted into a new copy of every line.
void BM_NaiveLoop(benchmark::State& state) {
  static constexpr const char* kPatterns[] = {
      R"((?i)(?:https?|postgres(?:ql)?|mysql|redis|amqp)://[^\s/@]+@)",
      R"((?i)\b(?:[A-Z0-9_]*(?:TOKEN|SECRET|PASSWORD|PASSWD|API_KEY|ACCESS_KEY)[A-Z0-9_]*|authorization)\s*[=:]\s*(?:"[^"]*"|'[^']*'|[^\s;&]+))",
      R"((?i)\bBearer\s+[A-Za-z0-9._~+/-]+=*)",
      R"(\b(?:sk-[A-Za-z0-9_-]{8,}|gh[pousr]_[A-Za-z0-9_]+|github_pat_[A-Za-z0-9_]+|AKIA[A-Z0-9]{16})\b)",
      R"((?i)(?:--(?:token|password|secret|api-key))(?:\s+|=)[^\s;&]+)",
      R"((?i)(?:set-cookie|cookie)\s*[:=].*)",
      R"(\beyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)",
      R"(-----[^\r\n]*PRIVATE KEY-----)",
      R"([A-Za-z0-9+/]{48,}={0,2})",
  };
  std::vector<pcre2_code*> codes;
  for (const char* p : kPatterns) {
    int err = 0;
    PCRE2_SIZE offset = 0;
    codes.push_back(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p), PCRE2_ZERO_TERMINATED,
                                  PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr));
  }
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  const bench::GeneratedLines& in = input();
  static constexpr std::string_view kRepl = "[redacted]";
  size_t redacted = 0;
  std::vector<char> buffer;
  for (auto _ : state) {
    for (std::string_view line : in.lines) {
      std::string text(line);
      for (pcre2_code* code : codes) {
        buffer.resize(text.size() * 2 + 64);
        PCRE2_SIZE length = buffer.size();
        const int rc =
            pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL, data, nullptr,
                             reinterpret_cast<PCRE2_SPTR>(kRepl.data()), kRepl.size(),
                             reinterpret_cast<PCRE2_UCHAR*>(buffer.data()), &length);
        if (rc >= 0) text.assign(buffer.data(), length);
      }
      redacted += text != line;
    }
  }
  pcre2_match_data_free(data);
  for (pcre2_code* code : codes) pcre2_code_free(code);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.bytes.size()));
  state.counters["redacted_lines"] = static_cast<double>(redacted) / state.iterations();
}
BENCHMARK(BM_NaiveLoop)->Unit(benchmark::kMillisecond);

}  // namespace
