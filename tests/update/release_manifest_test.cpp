// The manifest decides what the updater will download and the version
// decides whether it is an update at all: anything the flow relies on later
// (an https url, a bounded size, a signature, a SemVer version) must fail
// the check here instead.
#include "update/release_manifest.h"

#include <gtest/gtest.h>

namespace harbrine {
namespace {

// Runs hand-built manifest texts through read_release_manifest, and version strings through
// parse_semver, compare_semver and newer_release, to pin what is accepted, refused and put in
// order. A manifest is made in two steps: entry() writes one platform's member and manifest()
// wraps one or more of them, joined with commas. Both paste their arguments in as raw JSON, so a
// caller brings the quotes of a string itself and can put in a value of the wrong type. The tests
// share no state.
std::string manifest(std::string_view entry, std::string_view version = "\"0.2.0\"") {
  return "{\"version\":" + std::string(version) + ",\"notes\":\"x\",\"packages\":{" +
         std::string(entry) + "}}";
}
// The platform is quoted here, url and size are not. The extra member has no use in the flow, so
// each accepted manifest also shows that unknown members are passed over.
std::string entry(std::string_view url, std::string_view size,
                  std::string_view platform = "linux-x86_64") {
  return "\"" + std::string(platform) + "\":{\"url\":" + std::string(url) +
         ",\"size\":" + std::string(size) + ",\"signature\":\"c2ln\",\"extra\":[1]}";
}

TEST(ReleaseManifest, ReadsThisPlatformsEntryAndIgnoresTheRest) {
  // The other platform's entry comes first and has its own url and size, so taking the first
  // entry, or mixing the two, would show in the comparison.
  auto read = read_release_manifest(
      manifest(entry("\"https://h.example/a.tar.gz\"", "1000", "linux-aarch64") + "," +
               entry("\"https://h.example/b.tar.gz\"", "2000")),
      "linux-x86_64");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read.value(), (ReleaseInfo{"0.2.0", "https://h.example/b.tar.gz", 2000, "c2ln"}));
}

TEST(ReleaseManifest, RefusesWhatTheFlowCouldNotUse) {
  const std::string ok_url = "\"https://h.example/a.tar.gz\"";
  // Each text breaks one rule and is otherwise usable. The too big one ends in 65536 spaces, which
  // JSON permits, so only its length can be the reason; 268435457 is 256 * 1024 * 1024 + 1.
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"not JSON", "{\"version\":"},
      {"not an object", "[]"},
      {"too big", manifest(entry(ok_url, "10")) + std::string(64 * 1024, ' ')},
      {"no platform", manifest(entry(ok_url, "10", "linux-riscv64"))},
      {"no packages", "{\"version\":\"1.0.0\"}"},
      {"version not text", manifest(entry(ok_url, "10"), "2")},
      {"plain http", manifest(entry("\"http://h.example/a.tar.gz\"", "10"))},
      {"file url", manifest(entry("\"file:///etc/passwd\"", "10"))},
      {"space in url", manifest(entry("\"https://h.example/a b\"", "10"))},
      {"size 0", manifest(entry(ok_url, "0"))},
      {"size over 256 MiB", manifest(entry(ok_url, "268435457"))},
      {"size negative", manifest(entry(ok_url, "-1"))},
      {"size fractional", manifest(entry(ok_url, "10.5"))},
      {"size as text", manifest(entry(ok_url, "\"10\""))},
      {"no signature", "{\"version\":\"1.0.0\",\"packages\":{\"linux-x86_64\":{\"url\":" + ok_url +
                           ",\"size\":1}}}"},
  };
  for (const Case& c : cases) {
    auto read = read_release_manifest(c.text, "linux-x86_64");
    EXPECT_FALSE(read) << c.what;
    // EXPECT_FALSE does not stop the loop, so a text wrongly accepted gets here and must not be
    // asked for an error.
    if (!read) {
      EXPECT_EQ(read.error().rfind("manifest: ", 0), 0u) << read.error();
    }
  }
  // The limits themselves are allowed.
  EXPECT_TRUE(read_release_manifest(manifest(entry(ok_url, "268435456")), "linux-x86_64"));
  // With 0 and 268435457 refused above, 1 and 268435456 pin both ends of the range.
  EXPECT_TRUE(read_release_manifest(manifest(entry(ok_url, "1")), "linux-x86_64"));
}

TEST(SemVerPrecedence, OrdersByTheSemVerRules) {
  // Each row: a < b.
  const char* ascending[][2] = {
      {"0.1.8", "0.1.9"},
      {"0.1.8", "0.2.0"},
      {"0.1.8", "1.0.0"},
      {"0.9.9", "0.10.0"},
      {"1.0.0-alpha", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-alpha.beta", "1.0.0-beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-beta.11", "1.0.0-rc.1"},
      {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-9", "1.0.0-a"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  // Both directions are compared, so a comparison with a constant answer fails. Numbers compare as
  // numbers (0.9.9 < 0.10.0, beta.2 < beta.11), and a numeric identifier is below one with letters
  // (9 < a).
  for (auto& row : ascending) {
    auto a = parse_semver(row[0]), b = parse_semver(row[1]);
    ASSERT_TRUE(a && b) << row[0] << " " << row[1];
    EXPECT_LT(compare_semver(a.value(), b.value()), 0) << row[0] << " < " << row[1];
    EXPECT_GT(compare_semver(b.value(), a.value()), 0) << row[1] << " > " << row[0];
  }
  // Build metadata has no precedence.
  EXPECT_EQ(compare_semver(parse_semver("1.2.3+build.5").value(), parse_semver("1.2.3").value()),
            0);
  // Leading zeros are refused in the three numbers and in a numeric pre-release identifier. The
  // last text starts with 2^64, one more than 64 bits hold; the table above still uses 2^64 - 1.
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "v1.2.3", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+",
        "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 beta", "1.2.-3", "18446744073709551616.0.0"})
    EXPECT_FALSE(parse_semver(bad)) << "\"" << bad << "\"";
  // 0a has a letter, so its leading zero is allowed, and build metadata such as 001 may start with
  // zeros.
  EXPECT_TRUE(parse_semver("1.2.3-0a.1+001"));
}

TEST(SemVerPrecedence, OnlyAStrictlyHigherVersionIsAnUpdate) {
  auto release = [](std::string v) { return ReleaseInfo{std::move(v), "https://h/x", 1, "s"}; };
  struct Case {
    const char* offered;
    bool update;
  } cases[] = {{"0.1.9", true},     {"0.2.0-rc.1", true}, {"0.1.8", false},
               {"0.1.8+r2", false}, {"0.1.7", false},     {"0.1.8-rc.1", false}};
  for (const Case& c : cases) {
    // Two answers in one: the outer result says whether the versions could be compared, the
    // optional inside whether the release is newer. 0.1.8-rc.1 comes before 0.1.8 and is no
    // update, while 0.2.0-rc.1 is one.
    auto found = newer_release(release(c.offered), "0.1.8");
    ASSERT_TRUE(found) << c.offered;
    EXPECT_EQ(found.value().has_value(), c.update) << c.offered;
  }
  // A version that cannot be parsed is an error, not a quiet "no update".
  EXPECT_FALSE(newer_release(release("0.2"), "0.1.8"));
  EXPECT_FALSE(newer_release(release("2.0 beta"), "0.1.8"));
}

}  // namespace
}  // namespace harbrine
