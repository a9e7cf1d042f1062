// Project detection on fixture folders: the suggested command and the
// framework from marker files and package.json, sub-folders scanned in name
// order, a script name from a cloned file that must not become shell
// syntax, and a package.json that is no file to read, answered at once.
#include "commands/detection.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "commands/fixture.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using Kind = RequestLogEntry::Kind;
using testing::TempDir;
using testing::write_file;

// Builds real folder trees in a temporary directory, sends the detection commands through the
// fixture and compares the answers as exact text. One folder is checked through `detect` or a
// refusal, and whole sets of folders through a scan and a framework map. The two differ on bad
// input: a package.json that cannot be read refuses a request for that one folder, while a scan or
// a map leaves the folder out and answers for the others. Member order in the JSON counts, since
// replies are compared as written.
class DetectionTest : public CommandsTest {
 protected:
  // A folder holding `files` (name -> content).
  fs::path folder(const std::string& name,
                  std::initializer_list<std::pair<std::string, std::string>> files) {
    // `name` may contain slashes, as in "root/web": missing parents are created and an existing
    // folder is kept, so several calls can fill one tree.
    const fs::path dir = tmp_ / name;
    fs::create_directories(dir);
    for (const auto& [file, content] : files) write_file(dir / file, content);
    return dir;
  }
  std::string path_args(const fs::path& p) {
    return json::write_compact(json::Object{{"path", p.string()}});
  }
  json::Value detect(const fs::path& p) {
    RequestLogEntry answer = call("detect_command", path_args(p));
    // EXPECT and not ASSERT, because a fatal assertion can only be used in a function returning
    // void, and this one returns the value.
    EXPECT_EQ(answer.kind, Kind::Reply) << answer.json;
    return answer.value();
  }
  TempDir tmp_;
};

TEST_F(DetectionTest, MarkersAndPackageJsonDecideTheCommandAndTheFramework) {
  struct Case {
    std::string name;
    // The list does not own its elements. They live as long as the `cases` array they are written
    // in, so a Case copied somewhere longer-lived would dangle.
    std::initializer_list<std::pair<std::string, std::string>> files;
    std::string reply;
  };
  // The rows fix the precedence. Cargo.toml gives the command even beside a package.json, but a
  // known dependency names the framework before "rust" does. Among scripts `dev` wins, then
  // `start`, then the first by name: `lint` and `build` give `npm run build`. A package.json that
  // names no known framework falls back to "node", yet a Python marker beats that fallback when
  // its root is an array. Members of the wrong type, such as `"dependencies":[]`, count as empty.
  const Case cases[] = {
      {"rust-react",
       {{"Cargo.toml", ""}, {"package.json", R"({"dependencies":{"react":"18"}})"}},
       R"({"cargo":true,"npm_scripts":[],"suggestion":"cargo run","framework":"react"})"},
      {"rust",
       {{"Cargo.toml", ""}},
       R"({"cargo":true,"npm_scripts":[],"suggestion":"cargo run","framework":"rust"})"},
      {"dev",
       {{"package.json", R"({"scripts":{"start":"a","build":"b","dev":"c"}})"}},
       R"({"cargo":false,"npm_scripts":["build","dev","start"],"suggestion":"npm run dev","framework":"node"})"},
      {"start",
       {{"package.json", R"({"scripts":{"start":1,"lint":2}})"}},
       R"({"cargo":false,"npm_scripts":["lint","start"],"suggestion":"npm run start","framework":"node"})"},
      {"first",
       {{"package.json", R"({"scripts":{"lint":"","build":""}})"}},
       R"({"cargo":false,"npm_scripts":["build","lint"],"suggestion":"npm run build","framework":"node"})"},
      // The table's order, not the file's, picks among dependencies.
      {"next",
       {{"package.json", R"({"dependencies":{"react":"","next":""}})"}},
       R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"nextjs"})"},
      {"nest",
       {{"package.json", R"({"dependencies":{"express":"","@nestjs/core":""}})"}},
       R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"nestjs"})"},
      {"vue",
       {{"package.json", R"({"dependencies":[],"devDependencies":{"vue":"3"}})"}},
       R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"vue"})"},
      // Repeated keys: the last one counts, and a script is listed once.
      {"repeated",
       {{"package.json",
         R"({"scripts":{"dev":"a"},"scripts":{"serve":"b","serve":"c"},"dependencies":{"vue":""},"dependencies":{}})"}},
       R"({"cargo":false,"npm_scripts":["serve"],"suggestion":"npm run serve","framework":"node"})"},
      {"array",
       {{"package.json", "[]"}},
       R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"node"})"},
      {"array-python",
       {{"package.json", "[]"}, {"requirements.txt", ""}},
       R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"python"})"},
      {"django",
       {{"manage.py", ""}},
       R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":"python"})"},
      {"nothing",
       {{"README", ""}},
       R"({"cargo":false,"npm_scripts":[],"suggestion":null,"framework":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::write_compact(detect(folder(c.name, c.files))), c.reply);
  }
  // A folder named like a marker counts as the marker.
  const fs::path marker_dir = folder("marker-dir", {});
  fs::create_directories(marker_dir / "Pipfile");
  EXPECT_EQ(*detect(marker_dir).find("framework"), json::Value("python"));
}

TEST_F(DetectionTest, AScriptNameThatIsNotAPlainWordIsQuotedForTheShell) {
  EXPECT_EQ(npm_run_command("build:prod.v2_x-y"), "npm run build:prod.v2_x-y");
  EXPECT_EQ(npm_run_command("a;rm -rf ~"), "npm run 'a;rm -rf ~'");
  // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped quote
  // added and the quoting reopened: `it's` becomes `'it'\''s'`.
  EXPECT_EQ(npm_run_command("it's $(x)"), "npm run 'it'\\''s $(x)'");
  // Without the empty quotes the shell would pass no script argument at all.
  EXPECT_EQ(npm_run_command(""), "npm run ''");

  // The raw string needs the delimiter `j`, because the script name puts `)"` into the text, which
  // would end a plain raw string.
  const fs::path dir =
      folder("unsafe", {{"package.json", R"j({"scripts":{"$(touch pwned)":"x"}})j"}});
  EXPECT_EQ(*detect(dir).find("suggestion"), json::Value("npm run '$(touch pwned)'"));
}

TEST_F(DetectionTest, UnreadableOrInvalidPackagesAndNonFoldersAreRefused) {
  const fs::path bad = folder("bad", {{"package.json", "{\n  \"scripts\": {,}\n}"}});
  const std::string error = rejection("detect_command", path_args(bad));
  EXPECT_EQ(error.rfind("package.json is not valid JSON: ", 0), 0u) << error;
  EXPECT_NE(error.find("line 2 column"), std::string::npos) << error;
  const fs::path latin1 = folder("latin1", {{"package.json", "{\"name\":\"caf\xe9\"}"}});
  EXPECT_EQ(
      rejection("detect_command", path_args(latin1)).rfind("package.json is not valid JSON: ", 0),
      0u);
  const fs::path dir_package = folder("dir-package", {});
  fs::create_directories(dir_package / "package.json");
  EXPECT_EQ(rejection("detect_command", path_args(dir_package)),
            "cannot read package.json: Is a directory (os error 21)");

  write_file(tmp_ / "file", "");
  // The last path carries a NUL byte, and the length 3 keeps it from ending the literal. Cut off
  // at the NUL, it would name the temporary directory itself, which exists, and would wrongly be
  // accepted.
  for (const std::string& p : {(tmp_ / "file").string(), (tmp_ / "missing").string(),
                               std::string("~/x"), tmp_.path().string() + std::string("\0/x", 3)}) {
    EXPECT_EQ(rejection("detect_command", json::write_compact(json::Object{{"path", p}})),
              "path is not a directory");
    EXPECT_EQ(rejection("scan_services", json::write_compact(json::Object{{"path", p}})),
              "path is not a directory");
  }
}

// A cloned folder may hold anything under that name. A FIFO would hold the
// app for good and a link to /dev/zero would read until memory runs out, at
// every start, since the page detects every service's framework.
TEST_F(DetectionTest, APackageJsonThatIsNoFileToReadIsRefusedAtOnce) {
  const fs::path root = tmp_ / "root";
  // Returns a maker for a file of the given size. The inner lambda copies `size`, since it runs
  // after this call has returned. The NUL bytes added are not JSON, so the expected message also
  // shows that size is checked before parsing.
  auto sized = [](uint64_t size) {
    return [size](const fs::path& p) {
      write_file(p, "{}");
      fs::resize_file(p, size);  // sparse
    };
  };
  const uint64_t mib = 1 << 20;
  struct Case {
    std::string name;
    // An ASSERT inside a maker leaves only that lambda, so the loop below still goes on to its
    // checks.
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: read
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "not a regular file"},
      {"zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
      {"socket",
       [](const fs::path& p) {
         const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         // `sun_path` is a fixed array. A path strictly shorter than it leaves room for the
         // closing NUL, which the zeroed `addr` already provides.
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         p.string().copy(addr.sun_path, sizeof addr.sun_path - 1);
         EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         close(fd);  // the socket's file stays
       },
       "not a regular file"},
      {"huge", sized(100 * mib), "larger than 1 MiB"},
      {"over", sized(mib + 1), "larger than 1 MiB"},
      {"limit", [&](const fs::path& p) { write_file(p, "{}" + std::string(mib - 2, ' ')); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the parent is created here: mkfifo, bind and the symlink call all fail if package.json
    // already exists.
    fs::create_directories(root / c.name);
    c.make(root / c.name / "package.json");
    // The readable row is `limit`: 2 bytes of `{}` plus 1,048,576 - 2 spaces is exactly 1 MiB, so
    // the limit is inclusive and `over`, one byte longer, is refused. The padding is spaces
    // because JSON allows them after the value.
    if (c.error.empty()) {
      EXPECT_EQ(*detect(root / c.name).find("framework"), json::Value("node"));
    } else {
      EXPECT_EQ(rejection("detect_command", path_args(root / c.name)),
                "cannot read package.json: " + c.error);
    }
  }
  // Beside them, a scan and the frameworks still answer for the good ones.
  folder("root/web", {{"package.json", R"({"dependencies":{"vue":""}})"}});
  RequestLogEntry scan = call("scan_services", path_args(root));
  EXPECT_EQ(scan.json, R"([{"name":"limit","path":")" + (root / "limit").string() +
                           R"(","suggestion":null},{"name":"web","path":")" +
                           (root / "web").string() + R"(","suggestion":null}])");
  json::Array paths;
  // Four of these five folders are refused when asked for alone. Here they are missing from the
  // map and do not fail the request.
  for (const char* name : {"fifo", "zero", "socket", "huge", "web"})
    paths.emplace_back((root / name).string());
  RequestLogEntry frameworks =
      call("detect_frameworks", json::write_compact(json::Object{{"paths", json::Value(paths)}}));
  EXPECT_EQ(frameworks.json, R"({")" + (root / "web").string() + R"(":"vue"})");
}

TEST_F(DetectionTest, AScanListsMarkedSubFoldersByNameAndSkipsTheRest) {
  const fs::path root = tmp_ / "root";
  folder("root/web", {{"package.json", R"({"scripts":{"dev":""}})"}});
  folder("root/api", {{"Cargo.toml", ""}});
  folder("root/Zeta", {{"package.json", "{}"}});
  folder("root/.hidden", {{"Cargo.toml", ""}});
  folder("root/docs", {{"README", ""}});
  // This folder and node_modules are skipped in spite of their markers. A leading dot is not the
  // reason, since `.hidden` is listed.
  folder("root/.git", {{"package.json", "{}"}});
  folder("root/node_modules", {{"package.json", "{}"}});
  folder("root/broken", {{"package.json", "nope"}});
  folder("root/web/nested", {{"Cargo.toml", ""}});  // only direct sub-folders
  write_file(root / "package.json", "{}");          // the folder itself is not a row
  // The link is followed to find the marker, but the row keeps the link's own name and path.
  fs::create_directory_symlink(root / "api", root / "linked");
  write_file(root / std::string("bad\xff"), "");
  // The bytes 0xff and 0xfe never occur in UTF-8, so these names cannot be written as JSON text.
  // The literal is split because `d` is a hex digit and would otherwise be read as part of the
  // escape.
  fs::create_directories(root / std::string("bad\xfe"
                                            "dir"));
  write_file(root /
                 std::string("bad\xfe"
                             "dir") /
                 "Cargo.toml",
             "");

  RequestLogEntry answer = call("scan_services", path_args(root));
  ASSERT_EQ(answer.kind, Kind::Reply) << answer.json;
  const std::string r = root.string();
  // Rows are in byte order: "." sorts before capitals and capitals before small letters, which
  // puts Zeta ahead of api.
  EXPECT_EQ(answer.json,
            R"([{"name":".hidden","path":")" + r + R"(/.hidden","suggestion":"cargo run"},)" +
                R"({"name":"Zeta","path":")" + r + R"(/Zeta","suggestion":null},)" +
                R"({"name":"api","path":")" + r + R"(/api","suggestion":"cargo run"},)" +
                R"({"name":"linked","path":")" + r + R"(/linked","suggestion":"cargo run"},)" +
                R"({"name":"web","path":")" + r + R"(/web","suggestion":"npm run dev"}])");
}

TEST_F(DetectionTest, FrameworksAreMappedOncePerDetectedPath) {
  const fs::path web = folder("web", {{"package.json", R"({"dependencies":{"astro":""}})"}});
  const fs::path plain = folder("plain", {});
  const fs::path broken = folder("broken", {{"package.json", "{"}});
  // Of five paths one key remains: the repeated one appears once, and the missing folder, the one
  // without a framework and the one with broken JSON are dropped.
  json::Value paths = json::Array{web.string(), (tmp_ / "missing").string(), web.string(),
                                  plain.string(), broken.string()};
  RequestLogEntry answer =
      call("detect_frameworks", json::write_compact(json::Object{{"paths", paths}}));
  ASSERT_EQ(answer.kind, Kind::Reply) << answer.json;
  EXPECT_EQ(answer.json, R"({")" + web.string() + R"(":"astro"})");
}

}  // namespace
}  // namespace harbrine
