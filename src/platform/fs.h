// File-system calls that the durable writers make, behind a fault seam so
// tests can make a write, a sync, a rename or an open fail on demand.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace harbrine::platform {

// Each returns 0 or sets errno and returns -1, like the system call it wraps;
// EINTR is retried inside.
int open_file(const char* path, int flags, mode_t mode = 0);  // O_CLOEXEC always added
int write_all(int fd, std::string_view bytes);
int full_sync(int fd);    // fsync, the stand-in for a full flush to stable storage
int sync_folder(int fd);  // the same, on a folder's descriptor (a separate seam)
int rename_file(const char* from, const char* to);
int rename_noreplace(const char* from, const char* to);  // EEXIST when `to` exists
// Swaps the two names of folder `dirfd` in one step (renameat2 with
// RENAME_EXCHANGE); EINVAL where the file system cannot.
int exchange_names(int dirfd, const char* a, const char* b);

// Flushes `fd` with full_sync (retried while interrupted), closes it in every
// case, and returns the flush failure as its os-error text.
Status sync_and_close(int fd);
// Opens `folder` read-only, flushes it with sync_folder and closes it.
Status sync_folder_path(const std::string& folder);

// The whole content of a file, or the os-error text of the failed open or
// read. Not behind the fault seam: only for plain reads.
Result<std::string> read_file_bytes(const std::string& path);

// The whole content of a regular file of at most `max_bytes`, for files
// that someone else's folder may hold (a project's package.json, a picked
// logo): opened without blocking, so a FIFO or a device is refused instead
// of holding the caller. Errors: "not a regular file", "larger than {n}
// MiB" (`max_bytes` in MiB), or the os-error text ("Is a directory (os error
// 21)" for a folder).
Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes);

// The fault seam. A fault makes the next `skip`+1-th call of that operation
// fail with `err` (then it is cleared), or every call when `sticky`.
enum class FsOp { Open, Write, Sync, SyncFolder, Rename, Exchange };
void inject_fault(FsOp op, int err, int skip = 0, bool sticky = false);
void clear_faults();

}  // namespace harbrine::platform
