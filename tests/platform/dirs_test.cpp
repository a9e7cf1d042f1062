// Where the store and the journal live. A relative XDG value must not win
// (it would put the configuration wherever the program was started), and a
// missing HOME must be an error rather than a path like "/.config".
#include "platform/dirs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/support.h"

namespace harbrine::platform {
namespace {

using harbrine::testing::ScopedEnv;

// nullopt stands for an unset variable, which is not the same as one set to an empty string. The
// table tries both, and they must lead to the same result.
struct Env {
  std::optional<std::string> home;
  std::optional<std::string> config;
  std::optional<std::string> data;
};

struct Case {
  const char* name;
  Env env;
  std::optional<std::string> config_home;  // nullopt: an error
  std::optional<std::string> data_home;
};

// An XDG value counts only when it is absolute; an unset, empty or relative one falls back to
// HOME. The two folders are decided separately, and HOME is needed only for a fallback, so both
// absolute values work without it.
TEST(Dirs, XdgRules) {
  const Case cases[] = {
      {"xdg absolute", {"/home/u", "/x/cfg", "/x/data"}, "/x/cfg", "/x/data"},
      {"xdg unset",
       {"/home/u", std::nullopt, std::nullopt},
       "/home/u/.config",
       "/home/u/.local/share"},
      {"xdg empty", {"/home/u", "", ""}, "/home/u/.config", "/home/u/.local/share"},
      {"xdg relative", {"/home/u", "rel/cfg", "./data"}, "/home/u/.config", "/home/u/.local/share"},
      {"xdg absolute without home", {std::nullopt, "/x/cfg", "/x/data"}, "/x/cfg", "/x/data"},
      {"one xdg set", {"/home/u", std::nullopt, "/x/data"}, "/home/u/.config", "/x/data"},
      {"home unset", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
      {"home empty", {"", std::nullopt, std::nullopt}, std::nullopt, std::nullopt},
      {"home unset, xdg relative", {std::nullopt, "cfg", "data"}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three variables are given in each case, the unset ones too, so that nothing from the
    // surrounding environment decides a result. The objects must outlive both checks below.
    ScopedEnv home("HOME", c.env.home);
    ScopedEnv config("XDG_CONFIG_HOME", c.env.config);
    ScopedEnv data("XDG_DATA_HOME", c.env.data);

    // A failed ASSERT returns only from this lambda, so a wrong configuration folder does not keep
    // the data folder from being checked.
    const auto check = [](const Result<std::filesystem::path>& base,
                          const Result<std::filesystem::path>& app,
                          const std::optional<std::string>& expected) {
      if (!expected) {
        ASSERT_FALSE(base.ok()) << base->string();
        EXPECT_EQ(base.error(), "no home directory: HOME is not set");
        ASSERT_FALSE(app.ok());
        // The application folder is built on the base folder, so the base's error has to come
        // through unchanged.
        EXPECT_EQ(app.error(), base.error());
        return;
      }
      ASSERT_TRUE(base.ok()) << base.error();
      EXPECT_EQ(base->string(), *expected);
      ASSERT_TRUE(app.ok()) << app.error();
      // For "xdg unset" the configuration side expects "/home/u/.config/com.example.app".
      EXPECT_EQ(app->string(), *expected + "/com.example.app");
    };
    check(config_home(), app_config_dir("com.example.app"), c.config_home);
    check(data_home(), app_data_dir("com.example.app"), c.data_home);
  }
}

TEST(Dirs, CurrentExecutableIsThisTestBinary) {
  const auto exe = current_executable();
  ASSERT_TRUE(exe.ok()) << exe.error();
  EXPECT_TRUE(exe->is_absolute());
  // This is the name of the test program as built, so renaming that build target means changing
  // this line too.
  EXPECT_EQ(exe->filename(), "platform_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace harbrine::platform
