// The file-trust rules of both programs: a directory or regular file is
// trusted only when its path is absolute and canonical (no symbolic link, no
// ".."), it belongs to the effective user and its permission bits are
// exactly 0700 (directory) or 0600 (file). Failures are reported as one of
// two codes: "app-unavailable" for what is missing, "unauthorized" for what
// looks tampered with or foreign; the reason behind a code is not kept.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"
#include "mcp/protocol/records.h"

namespace harbrine::mcp {

enum class PathKind { Directory, RegularFile };

// Largest private file read_private accepts.
inline constexpr size_t kMaxPrivateFile = 524288;

// Success, or the code "unauthorized" or "app-unavailable".
Status private_path(const std::string& path, PathKind kind);

// The bytes of a private file in a private directory, or one of the two
// codes. The checks are repeated on the opened descriptor, so a file swapped
// after the path checks is refused. A file over `max_size` bytes is refused.
Result<std::string> read_private_bytes(const std::string& path, size_t max_size = kMaxPrivateFile);

// One record read from a private file; any parse failure is "unauthorized".
template <class T>
Result<T> read_private(const std::string& path) {
  auto bytes = read_private_bytes(path);
  if (!bytes) return fail(std::move(bytes).error());
  auto record = parse_record<T>(bytes.value());
  if (!record) return fail("unauthorized");
  return std::move(record).value();
}

// The parent of `path` (trailing separators ignored), or empty when the path
// has none ("/", "" or a bare name).
std::string parent_path(const std::string& path);

}  // namespace harbrine::mcp
