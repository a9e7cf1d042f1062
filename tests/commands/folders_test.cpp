// Folder listing, search and existence on fixture trees, through the request
// layer where the reply's form matters, and unreadable folders met by an
// unprivileged driver (root reads everything).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "commands/fixture.h"
#include "support/support.h"

namespace harbrine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void make_dirs(const fs::path& p) { fs::create_directories(p); }
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Dereferences the result of find unchecked, so each element must hold `key` as a string. The
// order of the list is kept, because some tests compare it and others turn it into a set first.
std::vector<std::string> names_of(const json::Value& list, std::string_view key = "name") {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.push_back(e.find(key)->as_string());
  return out;
}

class FoldersTest : public CommandsTest {
 protected:
  // Goes through the JSON writer instead of pasting text together, so a path holding a quote or a
  // NUL byte still becomes a well-formed argument string.
  std::string args(std::initializer_list<std::pair<std::string, std::string>> members) {
    json::Object o;
    for (const auto& [k, v] : members) o.push_back({k, v});
    return json::write_compact(json::Value(std::move(o)));
  }
  TempDir tmp_;
};

TEST_F(FoldersTest, AListingShowsVisibleFoldersAndLinksToThemInNameOrder) {
  const fs::path root = tmp_.path();
  make_dirs(root / ".git");
  make_dirs(root / "src" / "deep");
  make_dirs(root / "b");
  make_dirs(root / "B" / ".hidden");
  make_dirs(root / "a");
  make_dirs(root / "A");
  touch(root / "a" / "file");
  touch(root / "README");
  // The target is relative on purpose: the reply must give the link's text as stored, "src", and
  // not the path it resolves to.
  fs::create_directory_symlink("src", root / "docs");
  fs::create_symlink("README", root / "readme-link");
  fs::create_symlink("missing", root / "dangling");

  // Surrounding blanks are trimmed; the reply keeps the folder's path.
  RequestLogEntry answer = call("read_folder", args({{"path", "  " + root.string() + " "}}));
  ASSERT_EQ(answer.kind, RequestLogEntry::Kind::Reply) << answer.json;
  json::Value list = answer.value();
  // Case is ignored at first and breaks the tie afterwards, upper case first. Plain byte order
  // would give A, B, a, b instead.
  EXPECT_EQ(names_of(list), (std::vector<std::string>{"A", "a", "B", "b", "docs", "src"}));
  const auto& items = list.as_array();
  // The indexes below follow the order just checked: 1 is a, 2 is B, 4 is docs and 5 is src. A new
  // folder in the tree shifts them.
  EXPECT_EQ(items[4].find("symlinkTarget")->as_string(), "src");
  EXPECT_TRUE(items[5].find("symlinkTarget")->is_null());
  EXPECT_EQ(items[5].find("path")->as_string(), (root / "src").string());
  // Children: src has one; a holds a file only, B a hidden folder only.
  EXPECT_TRUE(items[5].find("hasChildren")->as_bool());
  // The link is followed for this answer: docs leads to src, which holds deep.
  EXPECT_TRUE(items[4].find("hasChildren")->as_bool());
  EXPECT_FALSE(items[1].find("hasChildren")->as_bool());
  EXPECT_FALSE(items[2].find("hasChildren")->as_bool());

  // "~" with blanks around it is the home folder.
  {
    // HOME is changed for this block alone, so the later checks run with the user's own value
    // again.
    testing::ScopedEnv home("HOME", root.string());
    RequestLogEntry tilde = call("read_folder", R"({"path":" ~ "})");
    ASSERT_EQ(tilde.kind, RequestLogEntry::Kind::Reply) << tilde.json;
    EXPECT_EQ(tilde.value().as_array().size(), items.size());
  }

  // A trailing "/" is not doubled.
  auto slash = list_folder_entries(root.string() + "/");
  ASSERT_TRUE(slash);
  // The last entry is src, so a doubled separator would show here as root//src.
  EXPECT_EQ(slash->back().path, (root / "src").string());
}

// Each bad path goes through both commands, since listing and searching must report the same kind,
// message and path for it.
TEST_F(FoldersTest, FolderErrorsAreObjectsNamingTheKindAndThePath) {
  const fs::path root = tmp_.path();
  touch(root / "file");
  struct Case {
    std::string path;
    std::string kind;
    std::string message;
  };
  // The NUL case gives its length explicitly: built from a plain literal, the string would end
  // before the NUL and name the root itself, which opens without an error.
  const Case cases[] = {
      {(root / "missing").string(), "not-found", "No such file or directory (os error 2)"},
      {(root / "file").string(), "not-a-directory", "Not a directory (os error 20)"},
      {root.string() + std::string("\0x", 2), "unreadable",
       "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    for (std::string_view command : {"read_folder", "search_folders"}) {
      std::string a = command == "read_folder" ? args({{"path", c.path}})
                                               : args({{"root", c.path}, {"query", "x"}});
      RequestLogEntry answer = call(command, a);
      ASSERT_EQ(answer.kind, RequestLogEntry::Kind::Rejection) << command << " " << c.kind;
      json::Value e = answer.value();
      EXPECT_EQ(e.find("kind")->as_string(), c.kind);
      EXPECT_EQ(e.find("message")->as_string(), c.message);
      // The path comes back unshortened, including the part after the NUL.
      EXPECT_EQ(e.find("path")->as_string(), c.path);
    }
  }
  // A blank query never opens the root.
  RequestLogEntry blank =
      call("search_folders", args({{"root", (root / "missing").string()}, {"query", "   "}}));
  // The root is missing, so opening it would have given the not-found rejection checked above. An
  // empty result shows that the query was judged first.
  EXPECT_EQ(blank.json, R"({"matches":[],"cancelled":false,"capped":false})");

  // Existence is a plain yes or no: a file, a missing path and a path with a NUL all answer false,
  // where the listing rejects them with an error object.
  EXPECT_EQ(call("folder_exists", args({{"path", root.string()}})).json, "true");
  EXPECT_EQ(call("folder_exists", args({{"path", (root / "file").string()}})).json, "false");
  EXPECT_EQ(call("folder_exists", args({{"path", (root / "nope").string()}})).json, "false");
  EXPECT_EQ(call("folder_exists", args({{"path", root.string() + std::string("\0", 1)}})).json,
            "false");
}

// The query " Src " is trimmed and compared without case, as part of the name: that is how it
// finds my-src and src4. Folders under a pruned one are not reached even when their own names
// match.
TEST_F(FoldersTest, SearchFindsFoldersByNameToDepthFourPruningHiddenAndNodeModules) {
  const fs::path root = tmp_.path();
  make_dirs(root / "src");
  make_dirs(root / "x" / "SRC");
  make_dirs(root / "x" / "y" / "my-src");
  make_dirs(root / "1" / "2" / "3" / "src4");        // four levels below the root
  make_dirs(root / "1" / "2" / "3" / "4" / "src5");  // five: not reached
  make_dirs(root / "node_modules" / "src-nm");
  make_dirs(root / ".cache" / "src-hidden");
  make_dirs(root / ".src");
  touch(root / "x" / "src-file");
  fs::create_directory_symlink(root / "x", root / "x" / "y" / "loop");  // bounded by depth

  RequestLogEntry answer =
      call("search_folders", args({{"root", root.string()}, {"query", " Src "}}));
  ASSERT_EQ(answer.kind, RequestLogEntry::Kind::Reply) << answer.json;
  json::Value result = answer.value();
  std::vector<std::string> names = names_of(*result.find("matches"));
  // A set, because SRC is found twice: at x/SRC, and at x/y/loop/SRC, which is four levels down
  // and so still within the depth.
  std::set<std::string> found(names.begin(), names.end());
  EXPECT_EQ(found, (std::set<std::string>{"src", "SRC", "my-src", "src4"}));
  // Breadth first: the root's own match comes first; the loop reports SRC
  // again below it, within the depth.
  EXPECT_EQ(names.front(), "src");
  EXPECT_FALSE(result.find("cancelled")->as_bool());
  EXPECT_FALSE(result.find("capped")->as_bool());
  const json::Value& first = result.find("matches")->as_array()[0];
  EXPECT_EQ(first.find("parent")->as_string(), root.string());
  EXPECT_EQ(first.find("path")->as_string(), (root / "src").string());

  // Full Unicode lower case on both sides.
  make_dirs(root / "ÄRGER");
  // Counter and generation are both 0, which makes this search the current one; different values
  // would cancel it.
  std::atomic<uint64_t> counter{0};
  auto umlaut = search_folder_tree(root.string(), "ärg", counter, 0,
                                   [](std::string_view p) { return std::string(p); });
  ASSERT_TRUE(umlaut);
  ASSERT_EQ(umlaut->matches.size(), 1u);
  // Folding ASCII letters alone would leave the capital umlaut as it is, and "ärg" would not be
  // found in the name.
  EXPECT_EQ(umlaut->matches[0].name, "ÄRGER");
}

TEST_F(FoldersTest, SearchStopsAtTwoHundredMatchesAndWhenItsGenerationIsStale) {
  const fs::path root = tmp_.path();
  // A hundred more than the limit, all directly below the root, so the count alone ends the walk
  // and depth plays no part.
  for (int i = 0; i < 300; ++i) make_dirs(root / ("match-" + std::to_string(i)));
  auto same = [](std::string_view p) { return std::string(p); };
  std::atomic<uint64_t> counter{7};
  auto capped = search_folder_tree(root.string(), "match", counter, 7, same);
  ASSERT_TRUE(capped);
  EXPECT_EQ(capped->matches.size(), 200u);
  // Capped and cancelled are separate outcomes: a full result is marked capped, a search overtaken
  // by a newer one cancelled.
  EXPECT_TRUE(capped->capped);
  EXPECT_FALSE(capped->cancelled);

  // A newer search has started: the walk ends before its first folder.
  auto stale = search_folder_tree(root.string(), "match", counter, 6, same);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->cancelled);
  EXPECT_FALSE(stale->capped);
  EXPECT_TRUE(stale->matches.empty());

  // Each command takes the next generation.
  uint64_t before = search_->search_generation->load();
  call("search_folders", args({{"root", root.string()}, {"query", "zzz"}}));
  call("search_folders", args({{"root", root.string()}, {"query", "zzz"}}));
  // Both searches found nothing, and the counter still moved once for each.
  EXPECT_EQ(search_->search_generation->load(), before + 2);
}

TEST_F(FoldersTest, UnreadableFoldersAsAnUnprivilegedUserSees) {
  const fs::path root = tmp_.path();
  // Modes are set explicitly here and below, so that neither the umask nor the way the temporary
  // folder was made decides what the other user may enter.
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  make_dirs(root / "open" / "inner");
  make_dirs(root / "closed" / "secret-match");
  for (const char* d : {"open", "open/inner", "closed", "closed/secret-match"})
    ASSERT_EQ(chmod((root / d).c_str(), 0755), 0);
  // Done last: from here on another user sees the name closed in the root but can neither list nor
  // enter it.
  ASSERT_EQ(chmod((root / "closed").c_str(), 0700), 0);

  testing::ChildOptions as_nobody;
  as_nobody.as_unprivileged_user = true;
  const std::string driver = testing::child_program("folder_driver").string();

  auto closed = testing::run_child({driver, "list", (root / "closed").string()}, 10s, as_nobody);
  ASSERT_TRUE(closed.exited) << closed.err;
  // The driver prints the error object on stdout too, followed by a newline, and this compares the
  // whole text.
  EXPECT_EQ(closed.out,
            "{\"kind\":\"unreadable\",\"message\":\"Permission denied (os error 13)\","
            "\"path\":\"" +
                (root / "closed").string() + "\"}\n");

  // A folder that cannot be opened counts as having children.
  auto listing = testing::run_child({driver, "list", root.string()}, 10s, as_nobody);
  ASSERT_EQ(listing.exit_code, 0) << listing.err;
  auto parsed = json::parse(listing.out, 16);
  ASSERT_TRUE(parsed);
  const auto& items = parsed->as_array();
  // In name order closed comes before open, which the index below relies on.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("name")->as_string(), "closed");
  EXPECT_TRUE(items[0].find("hasChildren")->as_bool());

  // The search skips what it cannot open.
  auto search = testing::run_child({driver, "search", root.string(), "e"}, 10s, as_nobody);
  ASSERT_EQ(search.exit_code, 0) << search.err;
  auto found = json::parse(search.out, 16);
  ASSERT_TRUE(found);
  std::vector<std::string> names = names_of(*found->find("matches"));
  // All four folder names contain an "e". The name closed is read from the root and still matches,
  // while secret-match inside it stays unseen.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"open", "closed", "inner"}));
}

}  // namespace
}  // namespace harbrine
