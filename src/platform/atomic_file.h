// Atomic replacement of a file: a temporary ".tmp" + six letters and digits in
// the target's own folder (created O_EXCL | O_CLOEXEC, drawn again on a
// collision), written in full, synced, checked by the caller's hook, renamed
// over the target, and then the folder is synced.
//
// The two failures are different promises: NotWritten means the target was
// never touched and the temporary file is gone; FolderNotSynced means the new
// bytes are in place under the target's name but their durability is in doubt.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace harbrine::platform {

struct AtomicWriteFailure {
  enum class Stage {
    NotWritten,       // nothing changed; detail is the os-error text
    Refused,          // the hook refused; nothing changed; detail is its text
    FolderNotSynced,  // renamed, but the folder sync failed
  };
  Stage stage;
  std::string detail;
};

// Called with the temporary file's descriptor after it is written and synced,
// before the rename. Returning a text refuses the write.
using BeforeRename = std::function<std::optional<std::string>(int fd)>;

// A fresh temporary name: ".tmp" and six letters and digits drawn at random.
std::string atomic_temp_name();
// Whether `name` (a bare file name) has the temporary files' pattern.
bool is_atomic_temp_name(std::string_view name);

// `mode` is given to open() (so the umask applies). The temporary file's
// descriptor is closed after the rename in every case.
Result<void, AtomicWriteFailure> atomic_write_file(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   const BeforeRename& before_rename = {},
                                                   mode_t mode = 0600);

}  // namespace harbrine::platform
