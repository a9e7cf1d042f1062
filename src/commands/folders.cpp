/*
 * Lists the visible subfolders of one folder, searches a folder tree by name, and turns the
 * results and errors into JSON. Both walks read directories through Dir and let entry_is_folder
 * decide what counts, so links to folders are included. Paths keep their raw bytes for system
 * calls, and only the copies placed in results are converted to UTF-8. The search shares one
 * atomic counter with its caller: once it no longer equals the generation passed in, the search
 * stops and reports itself cancelled.
 */
#include "commands/folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>

#include "core/os_error.h"
#include "core/utf8.h"

namespace harbrine {

namespace {

// Closes the listing on every path out.
struct Dir {
  DIR* dir = nullptr;
  explicit Dir(const std::string& path) : dir(opendir(path.c_str())) {}
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() {
    if (dir) closedir(dir);
  }
  // The next entry other than "." and ".."; null at the end. A read error
  // ends the listing too: readdir cannot skip past it.
  dirent* next() {
    // The stream must be open, so callers test dir first. An entry stays valid only until the next
    // read of the same stream; has_visible_subfolder opens its own, which leaves the caller's
    // entry intact.
    for (;;) {
      dirent* e = readdir(dir);
      if (!e) return nullptr;
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      return e;
    }
  }
};

// A folder by the entry's type, looking the path up only for links and
// unknown types.
bool entry_is_folder(const dirent* e, const std::string& path) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_LNK && e->d_type != DT_UNKNOWN) return false;
  return is_folder(path);
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string trimmed(std::string_view text) {
  std::string valid = lossy_utf8(text);
  return std::string(trim_unicode_white_space(valid));
}

// A path with a NUL byte names no file: refused whole, never cut short.
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

FolderError nul_error(std::string path) {
  return {"unreadable", std::string(kNulInPath), std::move(path)};
}

}  // namespace

bool is_folder(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string lower_case(std::string_view text) {
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // Beyond ASCII, the whole string goes through ICU with the root locale, so the result does not
  // change with the user's language, as it would for the Turkish dotless i.
  std::string valid = lossy_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(valid);
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string join_path(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

FolderError folder_error_from_errno(int err, std::string path) {
  std::string kind = "unreadable";
  if (err == ENOENT)
    kind = "not-found";
  else if (err == ENOTDIR)
    kind = "not-a-directory";
  return {std::move(kind), os_error_text(err), std::move(path)};
}

bool folder_entry_name_less(std::string_view a, std::string_view b) {
  std::string la = lower_case(a);
  std::string lb = lower_case(b);
  // Names differing only in case fall back to byte order, which keeps the sort repeatable: "Docs"
  // comes before "docs" because 'D' is 0x44 and 'd' is 0x64.
  if (la != lb) return la < lb;
  return a < b;
}

bool has_visible_subfolder(const std::string& path) {
  Dir dir(path);
  // A folder that cannot be opened is reported as having children, since their absence is
  // unproven; listing that folder itself then returns the actual error.
  if (!dir.dir) return true;
  while (dirent* e = dir.next()) {
    if (e->d_name[0] == '.') continue;
    if (entry_is_folder(e, join_path(path, e->d_name))) return true;
  }
  return false;
}

Result<std::vector<FolderEntry>, FolderError> list_folder_entries(const std::string& path) {
  if (has_nul(path)) return make_err(nul_error(path));
  Dir dir(path);
  if (!dir.dir) return make_err(folder_error_from_errno(errno, path));
  std::vector<FolderEntry> entries;
  while (dirent* e = dir.next()) {
    if (e->d_name[0] == '.') continue;
    std::string entry_path = join_path(path, e->d_name);
    if (!entry_is_folder(e, entry_path)) continue;
    FolderEntry entry{lossy_utf8(e->d_name), lossy_utf8(entry_path),
                      has_visible_subfolder(entry_path), std::nullopt};
    struct stat st {};
    if (lstat(entry_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // readlink cuts a long target short without an error and adds no terminator. The buffer
      // therefore has 256 spare bytes, which also covers links whose reported size is 0, and a
      // completely filled buffer is treated as possibly cut, leaving symlink_target unset. A
      // reported size of 12 gives 268 bytes, then a resize to the 12 read.
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
      ssize_t n = readlink(entry_path.c_str(), target.data(), target.size());
      if (n >= 0 && static_cast<size_t>(n) < target.size()) {
        target.resize(static_cast<size_t>(n));
        entry.symlink_target = lossy_utf8(target);
      }
    }
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const FolderEntry& a, const FolderEntry& b) {
    return folder_entry_name_less(a.name, b.name);
  });
  return entries;
}

Result<FolderSearchResult, FolderError> search_folder_tree(
    std::string_view root, std::string_view query, const std::atomic<uint64_t>& counter,
    uint64_t generation, std::string (*expand)(std::string_view)) {
  FolderSearchResult result;
  const std::string needle = lower_case(trimmed(query));
  // An empty needle would be found in every name, so a blank query returns no matches, before the
  // root is even looked at.
  if (needle.empty()) return result;
  const std::string start = expand(trimmed(root));
  if (has_nul(start)) return make_err(nul_error(start));
  {
    // Only the root's failure to open is an error; folders further down that cannot be opened are
    // skipped in the loop.
    Dir check(start);
    if (!check.dir) return make_err(folder_error_from_errno(errno, start));
  }
  auto current = [&] { return counter.load(std::memory_order_relaxed) == generation; };
  std::deque<std::pair<std::string, size_t>> queue;
  queue.emplace_back(start, 0);
  uint64_t examined = 0;
  while (!queue.empty()) {
    // The pair is moved into locals first because pop_front destroys the queue's element.
    auto [folder, depth] = std::move(queue.front());
    queue.pop_front();
    if (!current()) {
      result.cancelled = true;
      return result;
    }
    Dir dir(folder);
    if (!dir.dir) continue;
    const std::string parent = lossy_utf8(folder);
    while (dirent* e = dir.next()) {
      // Files and hidden names count too, and the count runs across folders, so a huge folder
      // without subfolders still notices a cancellation.
      if (++examined % kSearchCheckEvery == 0 && !current()) {
        result.cancelled = true;
        return result;
      }
      std::string_view name = e->d_name;
      if (name[0] == '.' || name == "node_modules") continue;
      std::string entry_path = join_path(folder, name);
      if (!entry_is_folder(e, entry_path)) continue;
      if (lower_case(name).find(needle) != std::string::npos) {
        result.matches.push_back({lossy_utf8(name), parent, lossy_utf8(entry_path)});
        // The queue goes level by level, so the cap keeps the matches nearest the root. Reaching
        // it exactly sets capped, whether or not more matches exist.
        if (result.matches.size() == kSearchMatchCap) {
          result.capped = true;
          return result;
        }
      }
      // The depth limit also ends walks through links that lead back to a parent folder. The root
      // has depth 0, so with a limit of 3, folders at depths 0, 1 and 2 are read and matches lie
      // at most three levels down. The path is moved away here, so the match above must copy it
      // first.
      if (depth + 1 < kSearchDepth) queue.emplace_back(std::move(entry_path), depth + 1);
    }
  }
  return result;
}

json::Value folder_entries_to_value(const std::vector<FolderEntry>& entries) {
  json::Array out;
  out.reserve(entries.size());
  for (const FolderEntry& e : entries) {
    out.push_back(json::Object{
        {"name", e.name},
        {"path", e.path},
        {"hasChildren", e.has_children},
        {"symlinkTarget", e.symlink_target ? json::Value(*e.symlink_target) : json::Value()}});
  }
  return out;
}

json::Value folder_search_result_to_value(const FolderSearchResult& result) {
  json::Array matches;
  matches.reserve(result.matches.size());
  for (const FolderMatch& m : result.matches) {
    matches.push_back(json::Object{{"name", m.name}, {"parent", m.parent}, {"path", m.path}});
  }
  return json::Object{
      {"matches", std::move(matches)}, {"cancelled", result.cancelled}, {"capped", result.capped}};
}

json::Value folder_error_to_value(const FolderError& error) {
  return json::Object{{"kind", error.kind}, {"message", error.message}, {"path", error.path}};
}

}  // namespace harbrine
