// The relaunch executes what it finds here in place of the running program,
// so anything it cannot run must be caught before the exit: a wrong target
// would leave the user with no application at all.
#include "update/relaunch.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/dirs.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A property list with the given top level, in XML or binary form.
std::string plist_text(plist_t top, bool binary) {
  char* out = nullptr;
  uint32_t length = 0;
  if (binary)
    plist_to_bin(top, &out, &length);
  else
    plist_to_xml(top, &out, &length);
  std::string text(out, length);
  std::free(out);
  plist_free(top);
  return text;
}

plist_t dict_with(const char* key, plist_t value) {
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("Harbrine"));
  if (key) plist_dict_set_item(dict, key, value);
  return dict;
}

class RelaunchTarget : public ::testing::Test {
 protected:
  // A copy of this test program: a real ELF file of our class and machine.
  void make_program(const fs::path& path) {
    fs::create_directories(path.parent_path());
    write_file(path, self_);
    fs::permissions(path, fs::perms(0755));
  }

  TempDir dir_;
  std::string self_ = read_file(platform::current_executable().value());
};

TEST_F(RelaunchTarget, AnExecutableOfOurKindIsItsOwnTarget) {
  const fs::path program = dir_ / "bin" / "harbrine";
  make_program(program);
  auto target = relaunch_target(program);
  ASSERT_TRUE(target) << target.error();
  EXPECT_EQ(*target, program);

  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  auto elf_with = [this](size_t offset, unsigned char value) {
    return [this, offset, value](const fs::path& p) {
      std::string bytes = self_.substr(0, 64);
      bytes[offset] = static_cast<char>(value);
      write_file(p, bytes);
      fs::permissions(p, fs::perms(0755));
    };
  };
  for (const Case& c : std::vector<Case>{
           {"missing", [](const fs::path&) {}},
           {"a folder", [](const fs::path& p) { fs::create_directories(p); }},
           {"not executable",
            [this](const fs::path& p) {
              write_file(p, self_);
              fs::permissions(p, fs::perms(0644));
            }},
           {"a script",
            [](const fs::path& p) {
              write_file(p, "#!/bin/sh\nexit 0\n");
              fs::permissions(p, fs::perms(0755));
            }},
           {"empty",
            [](const fs::path& p) {
              write_file(p, "");
              fs::permissions(p, fs::perms(0755));
            }},
           {"another class", elf_with(EI_CLASS, ELFCLASS32)},
           {"another byte order", elf_with(EI_DATA, ELFDATA2MSB)},
           {"another machine",
            elf_with(EI_NIDENT + 2, self_[EI_NIDENT + 2] == EM_X86_64 ? EM_AARCH64 : EM_X86_64)},
       }) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / c.name / "harbrine";
    fs::create_directories(path.parent_path());
    c.make(path);
    auto refused = relaunch_target(path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().rfind("restart: ", 0), 0u) << refused.error();
  }
  EXPECT_FALSE(relaunch_target({}));
}

TEST_F(RelaunchTarget, AMacOSFolderRunsWhatItsInfoPlistNames) {
  struct Case {
    const char* name;
    std::function<std::string()> info;  // null: no Info.plist
    bool ok;
  };
  const std::vector<Case> cases = {
      {"xml",
       [] { return plist_text(dict_with("CFBundleExecutable", plist_new_string("app")), false); },
       true},
      {"binary",
       [] { return plist_text(dict_with("CFBundleExecutable", plist_new_string("app")), true); },
       true},
      {"no CFBundleExecutable", [] { return plist_text(dict_with(nullptr, nullptr), false); },
       false},
      {"key in another case",
       [] { return plist_text(dict_with("cfbundleexecutable", plist_new_string("app")), false); },
       false},
      {"not a string",
       [] { return plist_text(dict_with("CFBundleExecutable", plist_new_uint(7)), true); }, false},
      {"two components",
       [] { return plist_text(dict_with("CFBundleExecutable", plist_new_string("x/app")), false); },
       false},
      {"parent",
       [] { return plist_text(dict_with("CFBundleExecutable", plist_new_string("..")), false); },
       false},
      {"empty name",
       [] { return plist_text(dict_with("CFBundleExecutable", plist_new_string("")), false); },
       false},
      {"names a missing program",
       [] { return plist_text(dict_with("CFBundleExecutable", plist_new_string("gone")), false); },
       false},
      {"top level is an array",
       [] {
         plist_t array = plist_new_array();
         plist_array_append_item(array, plist_new_string("app"));
         return plist_text(array, false);
       },
       false},
      {"not a property list", [] { return std::string("<plist><dict><key>"); }, false},
      {"empty file", [] { return std::string(); }, false},
      {"no Info.plist", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path contents = dir_ / c.name / "Harbrine.app" / "Contents";
    make_program(contents / "MacOS" / "harbrine");
    make_program(contents / "MacOS" / "app");
    if (c.info) write_file(contents / "Info.plist", c.info());
    auto target = relaunch_target(contents / "MacOS" / "harbrine");
    if (c.ok) {
      ASSERT_TRUE(target) << target.error();
      EXPECT_EQ(*target, contents / "MacOS" / "app");
    } else {
      ASSERT_FALSE(target);
      EXPECT_EQ(target.error().rfind("restart: ", 0), 0u) << target.error();
    }
  }
}

TEST(PlistString, LooksOnlyInTheTopLevelDictionary) {
  plist_t dict = dict_with("CFBundleExecutable", plist_new_string("app"));
  plist_t inner = plist_new_dict();
  plist_dict_set_item(inner, "Nested", plist_new_string("x"));
  plist_dict_set_item(dict, "Inner", inner);
  ASSERT_NE(plist_string(dict, "CFBundleExecutable"), nullptr);
  EXPECT_EQ(plist_string(dict, "Nested"), nullptr);
  EXPECT_EQ(plist_string(dict, std::string_view("CFBundleExecutable\0x", 20)), nullptr);
  plist_t text = plist_new_string("CFBundleExecutable");
  EXPECT_EQ(plist_string(text, "CFBundleExecutable"), nullptr);
  plist_free(text);
  plist_free(dict);
}

}  // namespace
}  // namespace harbrine
