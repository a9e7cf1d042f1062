/*
 * Reads and writes the journal's files, each with a fixed name and capacity inside one folder.
 * Writes go through write_at, which brings the file to its full capacity and holds the folder to
 * kFolderBudget. write_slot and write_blob build records on it: they blank the old header, write
 * the payload and put the new header in last. write_blob also syncs between these steps and reads
 * the data back. Files are reopened by path on each call and nothing is locked here, so callers
 * must keep writes from overlapping; blob writes also share the one staging file.
 */
#include "diagnostics/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "core/os_error.h"
#include "diagnostics/records.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace harbrine::diagnostics {

namespace {

std::string path_of(const std::string& folder, Pool pool) {
  std::string p = folder;
  p += '/';
  p += pool_name(pool);
  return p;
}

IoError os_error(int err) { return IoError{IoError::Kind::Os, err, os_error_text(err)}; }
Err<IoError> os_fail(int err) { return make_err(os_error(err)); }
Err<IoError> io_fail(IoError::Kind kind, std::string message) {
  return make_err(IoError{kind, 0, std::move(message)});
}
Err<IoError> storage_full() { return io_fail(IoError::Kind::StorageFull, "storage full"); }

// Stops at the maximum instead of wrapping, so a huge total cannot pass as a small one in the
// budget test.
uint64_t add_sat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

using platform::UniqueFd;

// A folder exactly at the budget still passes; only going over it counts as full.
IoStatus check_budget(const std::string& folder) {
  auto total = dir_total_bytes(folder);
  if (!total) return make_err(std::move(total).error());
  if (*total > kFolderBudget) return storage_full();
  return {};
}

}  // namespace

// These are the actual file names in the folder, so changing one makes existing files under the
// old name unreachable.
std::string_view pool_name(Pool pool) {
  switch (pool) {
    case Pool::Normal:
      return "normal";
    case Pool::Failure:
      return "failure";
    case Pool::Incident:
      return "incident";
    case Pool::Snapshot:
      return "snapshot";
    case Pool::Metadata:
      return "metadata";
    case Pool::Staging:
      return "staging";
  }
  return "normal";
}

// This is both the limit for reads and writes and the exact size write_at gives the file, so
// changing a value resizes existing files on their next write.
size_t pool_capacity(Pool pool) {
  switch (pool) {
    case Pool::Normal:
    case Pool::Failure:
      return kRingSlots * kSlotSize;
    case Pool::Incident:
    case Pool::Snapshot:
      return kBlobCapacity;
    case Pool::Metadata:
    case Pool::Staging:
      return 65'536;
  }
  return 0;
}

std::optional<Pool> pool_from_name(std::string_view name) {
  for (const Pool p : kAllPools) {
    if (pool_name(p) == name) return p;
  }
  return std::nullopt;
}

// Journal times are unsigned, so a clock set before the epoch becomes 0 instead of a huge number.
uint64_t journal_ms(int64_t wall_ms) { return wall_ms < 0 ? 0 : static_cast<uint64_t>(wall_ms); }

std::string describe(const IoError& error) {
  switch (error.kind) {
    case IoError::Kind::InvalidInput:
      return "invalid input: " + error.message;
    case IoError::Kind::InvalidData:
      return "invalid data: " + error.message;
    case IoError::Kind::StorageFull:
      return "storage full";
    case IoError::Kind::OutOfMemory:
      return "out of memory";
    case IoError::Kind::Os:
      return error.message;
  }
  return error.message;
}

IoResult<std::string> read_journal_file(const std::string& folder, Pool pool) {
  // A symbolic link planted at a journal name is never followed.
  const int fd = platform::open_file(path_of(folder, pool).c_str(), O_RDONLY | O_NOFOLLOW);
  if (fd < 0) {
    // A file that does not exist yet reads as empty content, not as an error.
    if (errno == ENOENT) return std::string();
    return os_fail(errno);
  }
  const UniqueFd guard(fd);
  struct stat st {};
  // The open descriptor is examined rather than the path, so the answer is about the very file
  // that is read.
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return io_fail(IoError::Kind::InvalidData, "not a regular file");
  const size_t capacity = pool_capacity(pool);
  if (static_cast<uint64_t>(st.st_size) > capacity) {
    return io_fail(IoError::Kind::InvalidData, "file larger than its capacity");
  }
  std::string out;
  try {
    // The one byte beyond capacity makes growth visible: for a 65,536-byte file the buffer is
    // 65,537, and filling it means the file grew after fstat.
    out.resize(capacity + 1);
  } catch (const std::bad_alloc&) {
    return io_fail(IoError::Kind::OutOfMemory, "out of memory");
  }
  size_t got = 0;
  while (got < out.size()) {
    // A read may return less than asked, so the loop goes on until the end of the file or a full
    // buffer.
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_fail(errno);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // It grew while being read: no longer within its capacity.
  if (got > capacity) return io_fail(IoError::Kind::InvalidData, "file larger than its capacity");
  out.resize(got);
  return out;
}

IoStatus write_at(const std::string& folder, Pool pool, uint64_t offset, std::string_view bytes) {
  const uint64_t capacity = pool_capacity(pool);
  // Testing offset first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With a capacity of 65,536 and an offset of 65,000, at most 536 bytes are accepted.
  if (offset > capacity || bytes.size() > capacity - offset) {
    return io_fail(IoError::Kind::InvalidInput, "write past the file's capacity");
  }
  const int fd =
      platform::open_file(path_of(folder, pool).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (fd < 0) return os_fail(errno);
  const UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return os_fail(errno);
  if (!S_ISREG(st.st_mode)) return io_fail(IoError::Kind::InvalidData, "not a regular file");
  // The mode given to open applies only to a new file and is subject to the umask, so the
  // permissions are set explicitly on each write.
  if (::fchmod(fd, 0600) != 0) return os_fail(errno);
  const uint64_t current = static_cast<uint64_t>(st.st_size);
  // A file of any other size, new or existing, is brought to capacity before the write. The budget
  // is tested first with the file's present size swapped for its full one: a total of 100,000 with
  // a new 65,536-byte file projects to 165,536. If the total is below the file's own size, the two
  // readings disagree and capacity alone is used.
  if (current != capacity) {
    auto total = dir_total_bytes(folder);
    if (!total) return make_err(std::move(total).error());
    const uint64_t projected = *total < current ? capacity : add_sat(*total - current, capacity);
    if (projected > kFolderBudget) return storage_full();
    int rc;
    do {
      rc = ::ftruncate(fd, static_cast<off_t>(capacity));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return os_fail(errno);
    if (auto s = check_budget(folder); !s) return s;
  }
  // write_all is given no offset, so the position has to be set beforehand.
  if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return os_fail(errno);
  if (platform::write_all(fd, bytes) != 0) return os_fail(errno);
  return check_budget(folder);  // the bytes stay written either way
}

// The slot number is not tested here; one beyond the file is refused by write_at before anything
// is written. Nothing is synced either, so a caller that needs the slot on disk must call
// sync_file.
IoStatus write_slot(const std::string& folder, Pool pool, size_t slot, std::string_view payload,
                    uint64_t sequence) {
  if (payload.size() > kSlotPayloadLimit) {
    return io_fail(IoError::Kind::InvalidInput, "payload too large for a slot");
  }
  const uint64_t base = static_cast<uint64_t>(slot) * kSlotSize;
  // Blanking the header first keeps the old one from standing over a half-written new payload.
  if (auto s = write_at(folder, pool, base, std::string(kRecordHeaderSize, '\0')); !s) return s;
  if (auto s = write_at(folder, pool, base + kRecordHeaderSize, payload); !s) return s;
  return write_at(folder, pool, base, encode_slot_header(payload, sequence));
}

IoStatus write_blob(const std::string& folder, Pool pool, std::string_view payload,
                    uint64_t sequence) {
  const size_t capacity = pool_capacity(pool);
  if (payload.size() > capacity - kRecordHeaderSize) {
    return io_fail(IoError::Kind::InvalidInput, "payload too large for its file");
  }
  if (auto s = write_at(folder, pool, 0, std::string(kRecordHeaderSize, '\0')); !s) return s;
  // The blanked header must reach the disk before the payload changes, or a power loss could leave
  // the old header over new bytes.
  if (auto s = sync_file(folder, pool); !s) return s;
  // A payload of two and a half chunks takes three rounds, the last one shorter because substr
  // stops at the end. An empty payload takes none.
  for (size_t k = 0; k * kBlobChunk < payload.size(); ++k) {
    const std::string_view chunk = payload.substr(k * kBlobChunk, kBlobChunk);
    if (auto s = write_at(folder, Pool::Staging, 0, chunk); !s) return s;
    auto staged = read_journal_file(folder, Pool::Staging);
    if (!staged) return make_err(std::move(staged).error());
    // The staging file reads back at its full capacity, and bytes of an earlier chunk may follow a
    // shorter one, so only the first chunk.size() bytes are compared.
    if (staged->size() < chunk.size() ||
        fnv1a64(std::string_view(*staged).substr(0, chunk.size())) != fnv1a64(chunk)) {
      return io_fail(IoError::Kind::InvalidData, "staged chunk reads back differently");
    }
    if (auto s = write_at(folder, pool, kRecordHeaderSize + k * kBlobChunk, chunk); !s) return s;
  }
  // The payload has to be on disk before the header that vouches for it is written.
  if (auto s = sync_file(folder, pool); !s) return s;
  if (!payload.empty()) {
    auto back = read_journal_file(folder, pool);
    if (!back) return make_err(std::move(back).error());
    if (back->size() < kRecordHeaderSize + payload.size() ||
        fnv1a64(std::string_view(*back).substr(kRecordHeaderSize, payload.size())) !=
            fnv1a64(payload)) {
      return io_fail(IoError::Kind::InvalidData, "blob reads back differently");
    }
  }
  if (auto s = write_at(folder, pool, 0, encode_slot_header(payload, sequence)); !s) return s;
  if (auto s = sync_file(folder, pool); !s) return s;
  // The blob is already complete and synced at this point, so an error from the removal does not
  // mean that the record is missing. A failure in an earlier step can leave the staging file
  // behind.
  return remove_journal_file(folder, Pool::Staging);
}

// An empty optional means that the file could be read but holds no valid record; an error means
// that reading itself failed. The payload is returned as its own string because content ends with
// this call.
IoResult<std::optional<BlobRecord>> read_blob(const std::string& folder, Pool pool) {
  auto content = read_journal_file(folder, pool);
  if (!content) return make_err(std::move(content).error());
  auto rec = parse_slot_header(*content, pool_capacity(pool) - kRecordHeaderSize);
  if (!rec) return std::optional<BlobRecord>();
  return std::optional<BlobRecord>(BlobRecord{rec->sequence, std::string(rec->payload)});
}

// The file is not created here, so syncing one that was never written fails.
IoStatus sync_file(const std::string& folder, Pool pool) {
  const int fd = platform::open_file(path_of(folder, pool).c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0) return os_fail(errno);
  const UniqueFd guard(fd);
  if (platform::full_sync(fd) != 0) return os_fail(errno);
  return {};
}

// A file already gone counts as success, so the call can be repeated. StorageFull can be returned
// even though the removal worked, when the rest of the folder is still over the budget.
IoStatus remove_journal_file(const std::string& folder, Pool pool) {
  if (::unlink(path_of(folder, pool).c_str()) != 0) {
    if (errno == ENOENT) return {};
    return os_fail(errno);
  }
  return check_budget(folder);
}

// Counts every entry in the folder, not only the journal's own files, by its stated length. A
// symbolic link counts with its own size, not its target's.
IoResult<uint64_t> dir_total_bytes(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return os_fail(errno);
  const int dfd = ::dirfd(dir);
  uint64_t total = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved first because closedir may change errno.
      const int err = errno;
      ::closedir(dir);
      if (err != 0) return os_fail(err);
      return total;
    }
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int err = errno;
      ::closedir(dir);
      return os_fail(err);
    }
    total = add_sat(total, static_cast<uint64_t>(st.st_size));
  }
}

// Zero stands for an empty file, a missing one and a failed lookup alike.
uint64_t journal_file_size(const std::string& folder, Pool pool) {
  struct stat st {};
  if (::lstat(path_of(folder, pool).c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace harbrine::diagnostics
