// The file-trust rules with real files: real modes, real owners (chown, as
// root) and real symbolic links; and the error envelope built from a code.
#include "mcp/protocol/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bridge_support.h"
#include "core/time.h"
#include "mcp/protocol/error_envelope.h"
#include "mcp/protocol/tool_contract.h"

namespace harbrine::mcp {
namespace {

using testing::BridgeLayout;
using testing::TempDir;

// Checks how the private-file functions judge paths, modes, owners and contents on files that
// really exist, and how an error code becomes the JSON envelope sent to a client. The code_of
// helpers reduce an outcome to "ok" or its refusal code, so the tables can compare plain strings.
// The PrivatePaths fixture builds a small directory tree, and its tests then vary one property at
// a time. The envelope tests take their time from a ManualClock, which makes the output
// reproducible, and one of them holds the table of error words against the tool contract.
std::string code_of(const Status& s) { return s.ok() ? "ok" : s.error(); }
// The value of a Result is dropped here, so tests that care about the content must read it
// separately, as ReadPrivateChecksTheDirectoryAndTheFile does with the token.
template <class T>
std::string code_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error();
}

// GoogleTest constructs a new fixture object for each test, so a test may chown, chmod or add
// files without disturbing the next one.
class PrivatePaths : public ::testing::Test {
 protected:
  // The tree is d (0700), d/f (0600) and link, a symbolic link to d. A fatal failure in here, the
  // helpers included, keeps the test body from running.
  void SetUp() override {
    root = dir.path().string();
    mkdir_mode(root + "/d", 0700);
    file(root + "/d/f", 0600);
    ASSERT_EQ(::symlink((root + "/d").c_str(), (root + "/link").c_str()), 0);
  }
  // The mode given to mkdir is cut down by the umask, while chmod sets it exactly. Without the
  // second call a case such as 0755 could end up as 0700 under a strict umask and test nothing.
  static void mkdir_mode(const std::string& p, mode_t mode) {
    ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  // The bytes go in before the final mode is set, so a mode without write permission, such as
  // 0400, is applied to a finished file.
  static void file(const std::string& p, mode_t mode, const std::string& bytes = "x") {
    BridgeLayout::write_private(p, bytes);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  }
  TempDir dir;
  std::string root;
};

// Two refusals are kept apart: a path that does not exist gives "app-unavailable", which the
// envelope marks as retryable, while a relative, empty, non-canonical or wrong-kind path gives
// "unauthorized", which it does not.
TEST_F(PrivatePaths, PathRules) {
  struct Case {
    std::string path;
    PathKind kind;
    const char* code;
  };
  const std::vector<Case> cases = {
      {root + "/d", PathKind::Directory, "ok"},
      {root + "/d/f", PathKind::RegularFile, "ok"},
      {"d/f", PathKind::RegularFile, "unauthorized"},
      {"", PathKind::Directory, "unauthorized"},
      {root + "/absent", PathKind::Directory, "app-unavailable"},
      {root + "/absent/f", PathKind::RegularFile, "app-unavailable"},
      // Separators and single dots are no difference from the canonical form.
      {root + "//d", PathKind::Directory, "ok"},
      {root + "/d/", PathKind::Directory, "ok"},
      {root + "/./d/./f", PathKind::RegularFile, "ok"},
      // A ".." or a symbolic link anywhere is.
      {root + "/d/../d/f", PathKind::RegularFile, "unauthorized"},
      {root + "/link", PathKind::Directory, "unauthorized"},
      {root + "/link/f", PathKind::RegularFile, "unauthorized"},
      // The wrong kind.
      {root + "/d", PathKind::RegularFile, "unauthorized"},
      {root + "/d/f", PathKind::Directory, "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(code_of(private_path(c.path, c.kind)), c.code);
  }
}

// The nine permission bits must equal 0700 for a directory and 0600 for a file, so the tighter
// 0500 and 0400 are refused as well. Higher bits do not count: 01700 & 0777 is 0700 and 04600 &
// 0777 is 0600, and both pass.
TEST_F(PrivatePaths, ModesMustBeExact) {
  struct Case {
    mode_t mode;
    bool dir;
    const char* code;
  };
  const std::vector<Case> cases = {
      {0750, true, "unauthorized"},  {0755, true, "unauthorized"},  {0500, true, "unauthorized"},
      {01700, true, "ok"},           {0644, false, "unauthorized"}, {0400, false, "unauthorized"},
      {0660, false, "unauthorized"}, {0700, false, "unauthorized"}, {04600, false, "ok"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A new name per case (m0, m1 and so on) is needed because mkdir fails on a path that exists.
    const std::string p = root + "/m" + std::to_string(i++);
    // The mode is printed in decimal, so 0750 shows up in a failure as 488.
    SCOPED_TRACE(p + " mode " + std::to_string(c.mode));
    if (c.dir) {
      mkdir_mode(p, c.mode);
    } else {
      file(p, c.mode);
    }
    EXPECT_EQ(code_of(private_path(p, c.dir ? PathKind::Directory : PathKind::RegularFile)),
              c.code);
  }
}

TEST_F(PrivatePaths, AnotherOwnerIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t nobody = testing::unprivileged_uid();
  // A group of -1 leaves the group unchanged. The file goes first, while its directory still has
  // the right owner, so the refusals below can be put down to the file alone.
  ASSERT_EQ(::chown((root + "/d/f").c_str(), nobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(code_of(private_path(root + "/d/f", PathKind::RegularFile)), "unauthorized");
  // The mode is still 0600 and root can read the file regardless, so this refusal comes from the
  // ownership rule and not from a failed open.
  EXPECT_EQ(code_of(read_private_bytes(root + "/d/f")), "unauthorized");
  ASSERT_EQ(::chown((root + "/d").c_str(), nobody, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(code_of(private_path(root + "/d", PathKind::Directory)), "unauthorized");
}

TEST_F(PrivatePaths, ReadPrivateChecksTheDirectoryAndTheFile) {
  BridgeLayout layout;
  const std::string profile = layout.profile_path();
  // The untouched profile must be readable first; otherwise the refusals further down would prove
  // nothing.
  auto p = read_private<Profile>(profile);
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->token, layout.profile.token);

  // A missing directory and a missing file in a private directory give the same code.
  EXPECT_EQ(code_of(read_private<Profile>(root + "/nothere/p.json")), "app-unavailable");
  EXPECT_EQ(code_of(read_private<Profile>(root + "/d/nothere.json")), "app-unavailable");
  // Neither "/" nor a bare file name has a parent directory to check; parent_path returns "" for
  // both.
  EXPECT_EQ(code_of(read_private<Profile>("/")), "unauthorized");
  EXPECT_EQ(code_of(read_private<Profile>("profile.json")), "unauthorized");

  // The same file through a symbolic link, or in a directory that is not
  // private, is refused.
  ASSERT_EQ(::symlink(layout.mcp_dir().c_str(), (root + "/mcp-link").c_str()), 0);
  EXPECT_EQ(code_of(read_private<Profile>(root + "/mcp-link/profile.json")), "unauthorized");
  // Here the directory is private and reached directly, and the link is the last component of the
  // path.
  ASSERT_EQ(::symlink(profile.c_str(), (layout.mcp_dir() + "/alias.json").c_str()), 0);
  EXPECT_EQ(code_of(read_private<Profile>(layout.mcp_dir() + "/alias.json")), "unauthorized");
  // Only the directory's mode changes, so the refusal of the same profile comes from the
  // directory.
  ASSERT_EQ(::chmod(layout.mcp_dir().c_str(), 0750), 0);
  EXPECT_EQ(code_of(read_private<Profile>(profile)), "unauthorized");
  ASSERT_EQ(::chmod(layout.mcp_dir().c_str(), 0700), 0);

  // Not a regular file.
  ASSERT_EQ(::mkfifo((root + "/d/fifo").c_str(), 0600), 0);
  // A blocking open of a FIFO for reading waits for a writer, and none exists here, so a reader
  // that opened it that way would hang instead of refusing.
  EXPECT_EQ(code_of(read_private_bytes(root + "/d/fifo")), "unauthorized");
}

TEST_F(PrivatePaths, SizeAndContentOfAPrivateRecord) {
  const std::string record = serialize(Profile{"c", "t", "i", "e", "/d/endpoint.json"});
  const std::string p = root + "/d/p.json";
  struct Case {
    const char* name;
    std::string bytes;
    const char* code;
  };
  // Trailing spaces are legal after a JSON value, so the padded cases differ in size alone:
  // kMaxPrivateFile bytes pass and one more is refused. The unknown-key case cuts off the closing
  // brace and appends one more member.
  const std::vector<Case> cases = {
      {"with a line feed", record + "\n", "ok"},
      {"exactly the limit", record + std::string(kMaxPrivateFile - record.size(), ' '), "ok"},
      {"one byte over", record + std::string(kMaxPrivateFile + 1 - record.size(), ' '),
       "unauthorized"},
      {"two values", record + record, "unauthorized"},
      {"unknown key", record.substr(0, record.size() - 1) + ",\"x\":1}", "unauthorized"},
      {"empty", "", "unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    file(p, 0600, c.bytes);
    EXPECT_EQ(code_of(read_private<Profile>(p)), c.code);
  }
}

// An empty result means that there is no parent. This differs from POSIX dirname, which gives "/"
// for "/" and "." for "b". Doubled and trailing separators are ignored, so "/a//b/" has the parent
// "/a".
TEST(ParentPath, OfAbsoluteAndOtherPaths) {
  EXPECT_EQ(parent_path("/a/b"), "/a");
  EXPECT_EQ(parent_path("/a//b/"), "/a");
  EXPECT_EQ(parent_path("/a"), "/");
  EXPECT_EQ(parent_path("/"), "");
  EXPECT_EQ(parent_path(""), "");
  EXPECT_EQ(parent_path("b"), "");
}

// ---- the error envelope ----

TEST(ErrorEnvelope, ExactBytes) {
  ManualClock clock(1766112255123);  // 2025-12-19T02:44:15.123Z
  // Comparing the whole text pins what member lookups would miss: sorted keys, null members
  // written out instead of omitted, non-ASCII text left unescaped, and the 123 milliseconds
  // dropped.
  EXPECT_EQ(json::write_canonical(error("unauthorized", clock)),
            "{\"app_instance_id\":null,\"config_revision\":null,\"error\":{\"code\":"
            "\"unauthorized\",\"message\":\"This connection is not authorized. Copy the current "
            "connection text from Options \xE2\x86\x92 MCP.\",\"retryable\":false},\"observed_at\":"
            "\"2025-12-19T02:44:15Z\",\"ok\":false,\"schema_version\":1,\"store_epoch\":null}");
}

// Message and retryable are independent: "timeout" has the general message yet may be retried,
// while "not-owned" has its own message and may not. An unknown code is echoed unchanged with the
// general message and false.
TEST(ErrorEnvelope, MessagesAndRetryableByCode) {
  const std::string general =
      "The request could not be completed. Review its arguments and current connection "
      "permissions.";
  struct Case {
    const char* code;
    std::string message;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"not-owned", "This service belongs to an external process. Control it directly in Harbrine.",
       false},
      {"state-changed", "State changed. Read current definitions/status before a new request.",
       true},
      {"app-unavailable", "Open Harbrine and enable MCP for this connection.", true},
      {"outcome-unknown",
       "Read current state before retrying. For creation, reuse the original request key.", false},
      {"config-external-change", "Configuration changed outside Harbrine. Restart to reload it.",
       false},
      {"config-recovery-required",
       "Save the recovered configuration in Harbrine before modifying definitions.", false},
      {"timeout", general, true},
      {"save-failed", general, true},
      {"not-found", general, false},
      {"capacity-exceeded", general, false},
      {"Unauthorized", general, false},  // exact comparison
      {"", general, false},
  };
  ManualClock clock(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    json::Value v = error(c.code, clock);
    const json::Value* e = v.find("error");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->find("code")->as_string(), c.code);
    EXPECT_EQ(e->find("message")->as_string(), c.message);
    EXPECT_EQ(e->find("retryable")->as_bool(), c.retryable);
  }
}

// The codes are the contract's: a word missing from the table would be sent
// with the general message and never be retryable.
TEST(ErrorEnvelope, TheCodesAreTheContractsWords) {
  std::set<std::string> contract;
  // A std::function is used because the lambda calls itself by name, which a plain auto variable
  // would not allow.
  std::function<void(const json::Value&)> walk = [&](const json::Value& v) {
    if (v.is_array()) {
      for (const auto& item : v.as_array()) walk(item);
    } else if (v.is_object()) {
      // Definitions are picked up at whatever depth they occur, and the set folds repeated ones
      // together.
      if (const json::Value* error = v.find("Error")) {
        for (const auto& word : error->find("properties")->find("code")->find("enum")->as_array()) {
          contract.insert(word.as_string());
        }
      }
      for (const auto& m : v.as_object()) walk(m.value);
    }
  };
  walk(tool_contract());
  ManualClock clock(0);
  std::set<std::string> ours;
  // The index is cast to ErrorCode, so the enumerators must follow the order of kErrorCodeWords
  // from 0 without gaps. The lookup from word back to code also exposes a duplicate word, which
  // the set would hide.
  for (size_t i = 0; i < kErrorCodeWords.size(); ++i) {
    const auto code = static_cast<ErrorCode>(i);
    ours.insert(std::string(error_code_word(code)));
    EXPECT_EQ(kErrorCodeWords.find(error_code_word(code)), code);
    const json::Value envelope = error(code, clock);
    const json::Value* e = envelope.find("error");
    EXPECT_EQ(e->find("code")->as_string(), error_code_word(code));
    EXPECT_EQ(e->find("message")->as_string(), error_message(error_code_word(code)));
    EXPECT_EQ(e->find("retryable")->as_bool(), error_retryable(error_code_word(code)));
  }
  // Equality works in both directions: a contract word missing from the table fails, and so does a
  // table word unknown to the contract.
  EXPECT_EQ(ours, contract);
}

TEST(ErrorEnvelope, ObservedAtFromTheWallClock) {
  struct Case {
    int64_t ms;
    const char* text;
  };
  // Times before 1970 are clamped to the epoch, and milliseconds are cut off, not rounded, so 999
  // is still second 0. One millisecond after the end of 9999 the year grows to five digits.
  const std::vector<Case> cases = {
      {-1, "1970-01-01T00:00:00Z"},
      {-86400000LL * 365 * 30, "1970-01-01T00:00:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
      {253402300799999, "9999-12-31T23:59:59Z"},
      {253402300800000, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ms);
    ManualClock clock(c.ms);
    EXPECT_EQ(error("timeout", clock).find("observed_at")->as_string(), c.text);
  }
}

}  // namespace
}  // namespace harbrine::mcp
