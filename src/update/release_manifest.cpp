/*
 * Reads the release manifest and decides whether the release it offers is newer than the running
 * version. read_release_manifest turns the JSON text into the ReleaseInfo of one platform and
 * stops at the first value that fails a check. newer_release then parses both versions with
 * parse_semver and orders them with compare_semver. The functions share no state, and errors
 * travel back as Result values.
 */
#include "update/release_manifest.h"

#include <algorithm>

#include "core/json.h"

namespace harbrine {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The views point into the text of s, which must outlive them. Empty parts are kept: "1..2" gives
// "1", "" and "2", and empty text gives one empty part, so the callers can reject stray dots.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// A numeric identifier: digits, no leading zero, fits 64 bits.
std::optional<uint64_t> numeric(std::string_view s) {
  if (s.empty() || !all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap. With v at 1844674407370955161 a next digit of 5
    // still fits and gives UINT64_MAX, while 6 returns nullopt.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool valid_identifiers(std::string_view s, bool prerelease) {
  for (std::string_view id : split_dots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return false;
    // A leading zero is refused only in pre-releases: "rc.01" fails there, while build metadata
    // such as "001" passes.
    if (prerelease && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
  }
  return true;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Comparing lengths and then text orders numbers of any size without converting them: "9" is
    // below "11" because it is shorter.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // no leading zeros
    return a.compare(b);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers are lower
  return a.compare(b);
}

bool is_https_url(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  if (url.size() <= scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i)
    if ((url[i] | 0x20) != scheme[i] && url[i] != scheme[i]) return false;
  return std::none_of(url.begin(), url.end(),
                      [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; });
}

}  // namespace

std::string_view release_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

Result<SemVer> parse_semver(std::string_view text) {
  auto bad = [&] { return fail("not a SemVer version: \"" + std::string(text) + "\""); };
  std::string_view core = text;
  // The plus is split off first because build metadata may itself hold a hyphen. "1.2.3-rc.1+b-7"
  // loses "b-7" here and then splits at its first hyphen into the core "1.2.3" and the pre-release
  // "rc.1".
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    if (!valid_identifiers(core.substr(plus + 1), false)) return bad();
    core = core.substr(0, plus);
  }
  std::string_view pre;
  // Needed besides pre, because split_dots of empty text would add one empty identifier to a plain
  // release.
  bool has_pre = false;
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    has_pre = true;
    core = core.substr(0, dash);
    if (!valid_identifiers(pre, true)) return bad();
  }
  auto parts = split_dots(core);
  if (parts.size() != 3) return bad();
  SemVer v;
  uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (size_t i = 0; i < 3; ++i) {
    auto n = numeric(parts[i]);
    if (!n) return bad();
    *fields[i] = *n;
  }
  if (has_pre)
    for (std::string_view id : split_dots(pre)) v.prerelease.emplace_back(id);
  return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // A pre-release is lower than its release.
  if (a.prerelease.empty() || b.prerelease.empty())
    return a.prerelease.empty() == b.prerelease.empty() ? 0 : (a.prerelease.empty() ? 1 : -1);
  // When the shared identifiers are equal, the longer list wins: 1.0.0-alpha is below
  // 1.0.0-alpha.1.
  const size_t n = std::min(a.prerelease.size(), b.prerelease.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = compare_identifier(a.prerelease[i], b.prerelease[i]); c != 0) return c < 0 ? -1 : 1;
  if (a.prerelease.size() == b.prerelease.size()) return 0;
  return a.prerelease.size() < b.prerelease.size() ? -1 : 1;
}

Result<ReleaseInfo> read_release_manifest(std::string_view text, std::string_view platform) {
  if (text.size() > kMaxManifestBytes) return fail("manifest: larger than 64 KiB");
  auto parsed = json::parse(text, 16);
  if (!parsed) return fail("manifest: " + parsed.error().message);
  const json::Value& m = parsed.value();
  if (!m.is_object()) return fail("manifest: not an object");
  // The version is only checked to be text here; newer_release finds out whether it is SemVer.
  const json::Value* version = m.find("version");
  if (!version || !version->is_string()) return fail("manifest: no version text");
  const json::Value* packages = m.find("packages");
  if (!packages || !packages->is_object()) return fail("manifest: no packages");
  const json::Value* entry = packages->find(platform);
  if (!entry || !entry->is_object())
    return fail("manifest: no package for " + std::string(platform));
  const json::Value* url = entry->find("url");
  const json::Value* size = entry->find("size");
  const json::Value* signature = entry->find("signature");
  if (!url || !url->is_string() || !is_https_url(url->as_string()))
    return fail("manifest: the package url is not https");
  if (!size || size->kind() != json::Kind::Unsigned || size->as_unsigned() == 0 ||
      size->as_unsigned() > kMaxPackageBytes)
    return fail("manifest: the package size is not 1 byte to 256 MiB");
  if (!signature || !signature->is_string() || signature->as_string().empty())
    return fail("manifest: no package signature");
  return ReleaseInfo{version->as_string(), url->as_string(), size->as_unsigned(),
                     signature->as_string()};
}

Result<std::optional<ReleaseInfo>> newer_release(ReleaseInfo release, std::string_view current) {
  auto offered = parse_semver(release.version);
  if (!offered) return fail("manifest: " + offered.error());
  auto running = parse_semver(current);
  if (!running) return fail(running.error());
  // An older or equal release gives an empty optional, not an error. Versions that differ in build
  // metadata alone, such as 1.2.3+a and 1.2.3+b, compare as equal.
  if (compare_semver(offered.value(), running.value()) <= 0) return std::optional<ReleaseInfo>();
  return std::optional<ReleaseInfo>(std::move(release));
}

}  // namespace harbrine
