// The folder browser's commands: the sub-folders of one folder, a bounded
// breadth-first search for folders by name, and whether a path is a folder.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace harbrine {

// The application-wide search state: each search takes the next generation,
// and an older walk still running stops at its next check.
struct FolderSearch {
  std::shared_ptr<std::atomic<uint64_t>> search_generation =
      std::make_shared<std::atomic<uint64_t>>(0);
};

struct FolderEntry {
  std::string name;
  std::string path;
  bool has_children = false;
  std::optional<std::string> symlink_target;
};

struct FolderMatch {
  std::string name;
  std::string parent;
  std::string path;
};

struct FolderSearchResult {
  std::vector<FolderMatch> matches;
  bool cancelled = false;
  bool capped = false;
};

struct FolderError {
  std::string kind;  // "not-found", "not-a-directory" or "unreadable"
  std::string message;
  std::string path;
};

inline constexpr size_t kSearchMatchCap = 200;
inline constexpr size_t kSearchDepth = 4;
inline constexpr uint64_t kSearchCheckEvery = 512;

FolderError folder_error_from_errno(int err, std::string path);

// `path` is already trimmed and expanded.
Result<std::vector<FolderEntry>, FolderError> list_folder_entries(const std::string& path);
bool has_visible_subfolder(const std::string& path);
// Lower-cased names first, then the names themselves, byte by byte.
bool folder_entry_name_less(std::string_view a, std::string_view b);

// `root` is the argument as given (trimmed here, after the blank-query test);
// `expand` turns a trimmed root into the path searched.
Result<FolderSearchResult, FolderError> search_folder_tree(std::string_view root,
                                                           std::string_view query,
                                                           const std::atomic<uint64_t>& counter,
                                                           uint64_t generation,
                                                           std::string (*expand)(std::string_view));

// Whether a status query that follows links reports a folder.
bool is_folder(const std::string& path);

// The full Unicode lower case of lossy-converted `text`.
std::string lower_case(std::string_view text);
// `folder` joined with `name`: one "/" between them unless `folder` ends in one.
std::string join_path(std::string_view folder, std::string_view name);

json::Value folder_entries_to_value(const std::vector<FolderEntry>& entries);
json::Value folder_search_result_to_value(const FolderSearchResult& result);
json::Value folder_error_to_value(const FolderError& error);

}  // namespace harbrine
