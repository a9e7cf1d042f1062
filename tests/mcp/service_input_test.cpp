// Service definitions from an AI client are checked against this machine
// and the project before they are stored: a definition that cannot run, or
// a name the project already has (by its trimmed NFC form), is refused, and
// a second service on the same directory and command is pointed out.
#include "mcp/service_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/utf8.h"
#include "support/support.h"

namespace harbrine::mcp {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProject = "11111111-1111-4111-8111-111111111111";
constexpr const char* kOther = "22222222-2222-4222-8222-222222222222";

// The default command is the same as in stored(), so an item and a stored service on one directory
// form a matching pair unless the case passes another command.
json::Value item(std::string name, std::string path, std::string command = "npm run dev") {
  return json::Object{
      {"name", std::move(name)}, {"path", std::move(path)}, {"command", std::move(command)}};
}

json::Value services(json::Array items) { return json::Object{{"services", std::move(items)}}; }

Service stored(const char* project, std::string name, std::string path,
               std::string command = "npm run dev") {
  Service s;
  s.id = name;  // ids take no part
  s.project_id = project;
  s.name = std::move(name);
  s.path = std::move(path);
  s.command = std::move(command);
  return s;
}

// The warnings' service names, or the code.
std::string outcome(const Result<std::vector<json::Value>>& r) {
  // A refusal gives its bare code; an acceptance gives "warnings:" followed by a space and a name
  // for each warning, in the order returned. So "warnings:" alone means accepted with nothing to
  // point out, and a table can compare both kinds of result as one string.
  if (!r.ok()) return r.error();
  std::string out = "warnings:";
  for (const json::Value& w : r.value()) {
    EXPECT_EQ(w.find("code")->as_string(), "same-path-command");
    out += " " + w.find("service_name")->as_string();
  }
  return out;
}

class ServiceInputs : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app);
    fs::create_directories(web);
    fs::create_directory_symlink(app, link);
    std::ofstream(file) << "x";
    // A symbolic link may name a target that does not exist yet, so loop-a is made first and
    // loop-b closes the circle; resolving either one then fails instead of ending at a directory.
    fs::create_symlink(tmp_ / "loop-b", loop);
    fs::create_symlink(loop, tmp_ / "loop-b");
  }

  // Has to be declared ahead of the path strings: members are initialised in declaration order,
  // and those strings are built from this folder.
  testing::TempDir tmp_;
  const std::string app = (tmp_ / "app").string();
  const std::string web = (tmp_ / "web").string();
  const std::string link = (tmp_ / "link").string();
  const std::string file = (tmp_ / "file").string();
  const std::string loop = (tmp_ / "loop-a").string();
  const std::string missing = (tmp_ / "missing").string();
};

TEST_F(ServiceInputs, CasesOfOneRequest) {
  const std::vector<Service> none;
  // Three services of the requested project and one of another. The accented name is stored
  // composed, gone has a directory that does not exist, and worker would show up as a conflict or
  // a warning if services of other projects were compared too.
  const std::vector<Service> project = {
      stored(kProject, "api", app), stored(kProject, "Caf\u00e9", web, "make"),
      stored(kProject, "gone", missing, "npm start"), stored(kOther, "worker", app, "go run .")};
  // U+1F600 takes four bytes in UTF-8, so the name is 200 characters but 800 bytes long; a limit
  // counted in bytes that lies below 800 would refuse it.
  const std::string four_byte_name = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "\U0001F600";
    return s;
  }();
  struct Case {
    const char* name;
    const std::vector<Service>& stored;
    json::Value arguments;
    std::string want;
  };
  // The expected codes also fix the order of checks: api on a missing directory is a
  // name-conflict, not an invalid-argument. Warnings compare resolved directories but exact
  // commands, so link with a slash matches app while "npm run dev " does not match "npm run dev".
  // Within one request the first item has nothing before it to match: one, " two " and three on
  // the same pair give "warnings: two three", with the name trimmed.
  const std::vector<Case> cases = {
      {"no services member", project, json::Value::object(), "warnings:"},
      {"services not an array", project, json::Object{{"services", "x"}}, "warnings:"},
      {"an empty list", project, services({}), "warnings:"},
      {"an item that is not an object", none, services({"web"}), "invalid-argument"},
      {"a name that is not a string", none,
       services({json::Object{{"name", 1}, {"path", app}, {"command", "x"}}}), "invalid-argument"},
      {"a missing command", none, services({json::Object{{"name", "a"}, {"path", app}}}),
       "invalid-argument"},
      {"a blank name", none, services({item(" \t\u3000", app)}), "invalid-argument"},
      {"NUL in the name", none, services({item(std::string("a\0b", 3), app)}), "invalid-argument"},
      {"NUL in the path", none, services({item("a", app + std::string("\0", 1))}),
       "invalid-argument"},
      {"NUL in the command", none, services({item("a", app, std::string("ls\0", 3))}),
       "invalid-argument"},
      {"a command of spaces and tabs", none, services({item("a", app, " \t ")}),
       "invalid-argument"},
      {"a relative path", none, services({item("a", "src")}), "invalid-argument"},
      {"an empty path", none, services({item("a", "")}), "invalid-argument"},
      {"a missing directory", none, services({item("a", missing)}), "invalid-argument"},
      {"a regular file", none, services({item("a", file)}), "invalid-argument"},
      {"a loop of links", none, services({item("a", loop)}), "invalid-argument"},
      {"a path too long", none, services({item("a", "/" + std::string(5000, 'x'))}),
       "invalid-argument"},
      {"a stored name of the project", project, services({item("api", web, "x")}), "name-conflict"},
      {"the same name in other case", project, services({item("API", web, "x")}), "warnings:"},
      {"the same name trimmed", project, services({item("\u3000api\t", web, "x")}),
       "name-conflict"},
      {"the same name in NFC", project, services({item("Cafe\u0301", app, "x")}), "name-conflict"},
      {"an earlier item's name after trimming", none,
       services({item("web", app), item(" web", web, "x")}), "name-conflict"},
      {"the name clash before the directory check", project, services({item("api", missing)}),
       "name-conflict"},
      {"another project's name, path and command", project,
       services({item("worker", app, "go run .")}), "warnings:"},
      {"a stored pair of the project", project, services({item(" front ", app)}),
       "warnings: front"},
      {"through a link to a stored pair", project, services({item("front", link + "/")}),
       "warnings: front"},
      {"a command that differs by a trailing space", project,
       services({item("front", app, "npm run dev ")}), "warnings:"},
      {"a stored service whose directory is gone", project,
       services({item("again", app, "npm start")}), "warnings:"},
      {"two items on one directory and command", none,
       services(
           {item("one", app, "make"), item(" two ", link, "make"), item("three", app, "make")}),
       "warnings: two three"},
      {"a later item's refusal drops the warnings", none,
       services({item("one", app), item("two", app), item("three", "rel")}), "invalid-argument"},
      {"200 four-byte characters", none, services({item(four_byte_name, app)}), "warnings:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(validate_service_inputs(c.stored, kProject, c.arguments)), c.want);
  }
}

// Root may read any directory, so the refusal of one without read
// permission is seen by an unprivileged process.
TEST_F(ServiceInputs, ADirectoryThatCannotBeReadAsAnUnprivilegedUserSees) {
  // The child will walk through this folder under another user id, so others need search
  // permission on it; without that, app would be refused along with closed.
  ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
  const std::string closed = (tmp_ / "closed").string();
  fs::create_directories(closed);
  ASSERT_EQ(::chmod(closed.c_str(), 0311), 0);  // searchable, not readable
  ASSERT_EQ(::chmod(app.c_str(), 0755), 0);
  // The ids are changed in a child because a process that gives up root in its real, effective and
  // saved ids cannot take it back, and the parent still needs root for the last check.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Groups go first: once the user id is no longer root, the process may not switch to an
    // arbitrary group. Exit status 2 marks a failed switch, apart from 1 for a wrong answer.
    if (::setresgid(testing::unprivileged_gid(), testing::unprivileged_gid(),
                    testing::unprivileged_gid()) != 0 ||
        ::setresuid(testing::unprivileged_uid(), testing::unprivileged_uid(),
                    testing::unprivileged_uid()) != 0) {
      ::_exit(2);
    }
    const std::vector<Service> none;
    // Both answers are needed: app being accepted shows that the refusal of closed comes from its
    // mode and not from the change of user. The child reports by exit status, as a failed
    // expectation in it would not reach the parent's test.
    const auto refused = validate_service_inputs(none, kProject, services({item("a", closed)}));
    const auto accepted = validate_service_inputs(none, kProject, services({item("a", app)}));
    ::_exit(!refused.ok() && refused.error() == "invalid-argument" && accepted.ok() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Root itself reads it.
  EXPECT_TRUE(validate_service_inputs({}, kProject, services({item("a", closed)})).ok());
}

// U+00A0, the space and U+2028 come off the ends, and e followed by U+0301 becomes the single
// U+00E9. Case is kept, so Web and web stay different names, and trim_name leaves inner spaces
// alone.
TEST(NameComparisonForm, TrimsUnicodeWhiteSpaceAndComposes) {
  EXPECT_EQ(name_comparison_form("\u00a0 Cafe\u0301\u2028"), "Caf\u00e9");
  EXPECT_EQ(name_comparison_form("Web"), "Web");
  EXPECT_NE(name_comparison_form("Web"), name_comparison_form("web"));
  EXPECT_EQ(trim_name("\u3000 two words\t"), "two words");
  EXPECT_EQ(trim_name("\u200bx"), "\u200bx");  // a zero-width space is not white space
}

// The one trim of the tree (core's, which the runtime shares) against ICU's
// White_Space for every code point.
TEST(NameComparisonForm, CoreWhiteSpaceIsIcusWhiteSpace) {
  for (UChar32 cp = 0; cp <= 0x10FFFF; ++cp) {
    ASSERT_EQ(is_unicode_white_space(static_cast<uint32_t>(cp)), u_isUWhiteSpace(cp) != 0)
        << "U+" << std::hex << cp;
  }
}

// True means the name is refused. The explicit length of 3 is needed, since a string built from
// the bare literal would end at the NUL and hold just "a".
TEST(ProjectName, OnlyNulMakesANameUnusable) {
  EXPECT_TRUE(validate_project_name(std::string("a\0b", 3)));
  EXPECT_FALSE(validate_project_name("two words"));
  EXPECT_FALSE(validate_project_name("\u00e9 & <punctuation>!"));
}

TEST(ProjectName, TakenOnlyAmongProjectsTheConnectionMayRead) {
  OwnerState config;
  Project granted, hidden, created;
  granted.id = kProject;
  granted.name = "Caf\u00e9";
  hidden.id = kOther;
  hidden.name = "Secret";
  created.id = "44444444-4444-4444-8444-444444444444";
  created.name = "Mine";
  config.config.projects = {granted, hidden, created};

  Connection limited;
  limited.id = "55555555-5555-4555-8555-555555555555";
  // Two grants name the same project and the first flag is set in the second alone, so a lookup
  // that stops at the first matching id would miss it.
  limited.grants.projects = {{kProject, false, true, true, true},
                             {kProject, true, false, false, false}};
  limited.grants.create_projects = true;
  config.native.created_projects[created.id] = limited.id;
  Connection local;
  local.trusted_local = true;

  EXPECT_TRUE(project_name_taken(limited, config, "Cafe\u0301"));  // the second grant reads it
  // A name the connection may not see is reported as free, so the answer does not reveal the
  // hidden project; the local connection sees it without a grant.
  EXPECT_FALSE(project_name_taken(limited, config, "Secret"));
  EXPECT_TRUE(project_name_taken(local, config, "Secret"));
  EXPECT_TRUE(project_name_taken(limited, config, "Mine"));
  EXPECT_FALSE(project_name_taken(limited, config, "mine"));
  // The creation record is still in place, so this shows that the record alone is not enough.
  limited.grants.create_projects = false;  // a creator that may no longer create
  EXPECT_FALSE(project_name_taken(limited, config, "Mine"));
}

}  // namespace
}  // namespace harbrine::mcp
