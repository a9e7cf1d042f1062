// Project logos: stored under the project's name with a lower-case extension,
// one format per project, and read back as a data URL; names that could
// reach outside the configuration folder are refused before any file is
// touched, and a picked file that is no image to read is refused at once.
#include <sys/stat.h>

#include <filesystem>

#include "commands/fixture.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using Kind = RequestLogEntry::Kind;
using testing::TempDir;
using testing::write_file;

// The smallest valid PNG: signature, IHDR, IDAT, IEND.
const std::string kPng(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00"
    "\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00"
    "\x00\x00\x0b\x49\x44\x41\x54\x78\x9c\x63\x60\x00\x02\x00\x00\x05\x00"
    "\x01\x7a\x5e\xab\x3f\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    68);

class LogosTest : public CommandsTest {
 protected:
  std::string store_args(std::string_view project, const fs::path& source) {
    return json::write_compact(
        json::Object{{"projectId", project}, {"sourcePath", source.string()}});
  }
  std::string read_args(std::string_view name) {
    return json::write_compact(json::Object{{"fileName", name}});
  }
  fs::path config_dir() const { return app_dirs_ / "config"; }
  TempDir src_;
};

TEST_F(LogosTest, APngIsStoredUnderTheProjectAndReadBackAsADataUrl) {
  write_file(src_ / "Brand.PNG", kPng);
  RequestLogEntry stored = call("store_project_logo", store_args("p1", src_ / "Brand.PNG"));
  ASSERT_EQ(stored.kind, Kind::Reply) << stored.json;
  EXPECT_EQ(stored.value().as_string(), "logo-p1.png");
  EXPECT_EQ(testing::read_file(config_dir() / "logo-p1.png"), kPng);

  RequestLogEntry read = call("read_project_logo", read_args("logo-p1.png"));
  ASSERT_EQ(read.kind, Kind::Reply) << read.json;
  EXPECT_EQ(read.value().as_string(),
            "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIA"
            "AAUAAXpeqz8AAAAASUVORK5CYII=");
  // An upper-case extension asks for the same kind of file.
  write_file(config_dir() / "logo-p2.JPG", "jpeg");
  EXPECT_EQ(call("read_project_logo", read_args("logo-p2.JPG")).value().as_string(),
            "data:image/jpeg;base64,anBlZw==");
  // A well-formed name without a file is no logo, not an error.
  EXPECT_EQ(call("read_project_logo", read_args("logo-p3.svg")).json, "null");
}

TEST_F(LogosTest, AProjectKeepsOneLogoAndOtherProjectsKeepTheirs) {
  fs::create_directories(config_dir());
  for (const char* name : {"logo-p1.png", "logo-p1.jpeg", "logo-p1.webp", "logo-p10.gif"}) {
    write_file(config_dir() / name, "old");
  }
  write_file(src_ / "new.gif", "GIF89a");
  EXPECT_EQ(call("store_project_logo", store_args("p1", src_ / "new.gif")).value().as_string(),
            "logo-p1.gif");
  EXPECT_EQ(testing::names_in(config_dir()),
            (std::vector<std::string>{"logo-p1.gif", "logo-p10.gif"}));
  EXPECT_EQ(testing::read_file(config_dir() / "logo-p1.gif"), "GIF89a");
}

TEST_F(LogosTest, BadSourcesAndNamesAreRefusedWithTheirTexts) {
  const std::string kinds = "a logo must be one of: png, jpg, jpeg, gif, webp, svg";
  write_file(src_ / "notes.txt", "x");
  fs::create_directories(src_ / "folder.png");
  write_file(src_ / "real.png", kPng);
  struct Case {
    std::string project;
    std::string source;
    std::string error;
  };
  const std::string missing = (src_ / "missing.png").string();
  const Case store_cases[] = {
      // The extension is judged before the file is looked for.
      {"p", "/nowhere/README", kinds},
      {"p", "/nowhere/.png", kinds},
      {"p", "/nowhere/logo.", kinds},
      {"p", (src_ / "notes.txt").string(), kinds},
      {"p", (src_ / "real.png").string() + "/..", kinds},
      {"p", missing, "no such file: " + missing},
      {"p", (src_ / "folder.png").string(), "no such file: " + (src_ / "folder.png").string()},
      {"p", (src_ / "real.png").string() + std::string("\0.png", 5),
       "no such file: " + (src_ / "real.png").string() + std::string("\0.png", 5)},
      {"../escape", (src_ / "real.png").string(),
       "a project id cannot name a logo file: ../escape"},
  };
  for (const Case& c : store_cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(rejection("store_project_logo", store_args(c.project, c.source)), c.error);
  }
  EXPECT_FALSE(fs::exists(app_dirs_ / "escape.png"));
  EXPECT_FALSE(fs::exists(config_dir() / "logo-p.png"));

  write_file(app_dirs_ / "logo-x.png", kPng);  // beside the folder: must stay unreachable
  for (const std::string& name :
       std::vector<std::string>{"", ".", "..", "../logo-x.png", "sub/logo-x.png", "logo-x.png/",
                                "logo-x.bmp", "logo-x", ".png", std::string("logo-x.png\0", 11)}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(rejection("read_project_logo", read_args(name)), "not a logo file name: " + name);
  }
}

// A logo is read whole into memory and sent to the page as a data URL: a
// picked file far larger than any logo, or one that is no regular file, is
// refused before anything is stored.
TEST_F(LogosTest, ALogoThatIsTooLargeOrNoFileIsRefusedAtOnce) {
  const uint64_t limit = uint64_t{16} << 20;
  write_file(src_ / "huge.png", kPng);
  fs::resize_file(src_ / "huge.png", limit + 1);  // sparse
  EXPECT_EQ(rejection("store_project_logo", store_args("p", src_ / "huge.png")),
            "cannot copy logo: larger than 16 MiB");
  ASSERT_EQ(mkfifo((src_ / "pipe.png").c_str(), 0644), 0);
  EXPECT_EQ(rejection("store_project_logo", store_args("p", src_ / "pipe.png")),
            "no such file: " + (src_ / "pipe.png").string());
  EXPECT_FALSE(fs::exists(config_dir() / "logo-p.png"));

  // One that reached the folder some other way is not read either.
  fs::create_directories(config_dir());
  write_file(config_dir() / "logo-q.png", "");
  fs::resize_file(config_dir() / "logo-q.png", limit + 1);
  EXPECT_EQ(rejection("read_project_logo", read_args("logo-q.png")),
            "cannot read logo: larger than 16 MiB");
}

TEST_F(LogosTest, AnUnresolvableFolderIsNamed) {
  auto bare = std::make_shared<HeadlessApp>();
  bare->set_dispatcher(make_command_dispatcher(bare));
  write_file(src_ / "a.png", kPng);
  auto answer = bare->wait_for_answer(
      bare->invoke("store_project_logo", store_args("p", src_ / "a.png")), 5s);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value().as_string().rfind("cannot resolve app config dir: ", 0), 0u)
      << answer->json;
}

}  // namespace
}  // namespace harbrine
