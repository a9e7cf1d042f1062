/*
 * Wraps the file calls of durable writes, so that an interrupted call is repeated and a test can
 * make it fail. The thin wrappers ask one shared fault table first, which means an injected
 * failure makes no system call, and they report through errno. sync_and_close and sync_folder_path
 * build on them, inherit their faults and turn errno into text. The two readers open files
 * directly and stay outside the table.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2 (glibc, _GNU_SOURCE)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "core/os_error.h"
#include "platform/fault_seam.h"
#include "platform/unique_fd.h"

namespace harbrine::platform {

namespace {

// The table is sized from the last enumerator: Exchange is 5, which gives 6 slots. An operation
// added after Exchange must take its place here, or its index falls outside the array.
FaultSeam<FsOp, static_cast<size_t>(FsOp::Exchange) + 1> g_faults;

// True when an injected fault consumes this call; errno is set then.
bool fault_fires(FsOp op) {
  const int err = g_faults.fires(op);
  if (err == 0) return false;
  errno = err;
  return true;
}

}  // namespace

int open_file(const char* path, int flags, mode_t mode) {
  if (fault_fires(FsOp::Open)) return -1;
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int write_all(int fd, std::string_view bytes) {
  // Asked once per write_all, not once per write call, so an injected fault leaves the file
  // untouched. A real failure further down may come after part of the bytes was written.
  if (fault_fires(FsOp::Write)) return -1;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {  // no progress and no error: do not spin on it
      errno = EIO;
      return -1;
    }
    // A write may take fewer bytes than offered: if 4 of 10 are taken, the next round starts 4
    // further on with 6 left.
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

int full_sync(int fd) {
  if (fault_fires(FsOp::Sync)) return -1;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int sync_folder(int fd) {
  if (fault_fires(FsOp::SyncFolder)) return -1;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int rename_file(const char* from, const char* to) {
  if (fault_fires(FsOp::Rename)) return -1;
  int rc;
  do {
    rc = ::rename(from, to);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int rename_noreplace(const char* from, const char* to) {
  // Shares the Rename fault with rename_file, so an injected skip counts the calls of both.
  if (fault_fires(FsOp::Rename)) return -1;
  int rc;
  do {
    rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
  } while (rc != 0 && errno == EINTR);
  // EINVAL and ENOSYS mean that the flag or the call is not supported, and these lead to the
  // fallback. Any other error, such as EEXIST for a taken name, goes back with errno intact.
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) return rc;

  // A file system without RENAME_NOREPLACE: link() refuses an existing name
  // just as atomically, then the old name goes.
  if (::link(from, to) != 0) return -1;
  if (::unlink(from) != 0) {
    // The unlink that undoes the link can change errno, so the reason for the first failure is
    // kept and put back.
    const int err = errno;
    ::unlink(to);  // leave things as they were rather than with two names
    errno = err;
    return -1;
  }
  return 0;
}

int exchange_names(int dirfd, const char* a, const char* b) {
  if (fault_fires(FsOp::Exchange)) return -1;
  int rc;
  do {
    rc = ::renameat2(dirfd, a, dirfd, b, RENAME_EXCHANGE);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

Status sync_and_close(int fd) {
  const int rc = full_sync(fd);
  // Saved before close can overwrite it; it has a meaning only when rc is not 0. The flush failure
  // is reported ahead of a close failure.
  const int sync_err = errno;
  const int close_rc = ::close(fd);
  const int close_err = errno;
  if (rc != 0) return fail(os_error_text(sync_err));
  // Linux may report a deferred write error at close; EINTR still closed it.
  if (close_rc != 0 && close_err != EINTR) return fail(os_error_text(close_err));
  return {};
}

Status sync_folder_path(const std::string& folder) {
  const int fd = open_file(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(last_os_error());
  const int rc = sync_folder(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(os_error_text(err));
  return {};
}

void inject_fault(FsOp op, int err, int skip, bool sticky) {
  g_faults.inject(op, err, skip, sticky);
}

void clear_faults() { g_faults.clear(); }

Result<std::string> read_file_bytes(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail(last_os_error());
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0) {
      ::close(fd);
      return out;
    } else if (errno != EINTR) {
      // The text is built before close, which may change errno.
      std::string error = last_os_error();
      ::close(fd);
      return fail(std::move(error));
    }
  }
}

Result<std::string> read_regular_file(const std::string& path, uint64_t max_bytes) {
  const auto not_regular = [] { return fail("not a regular file"); };
  const auto too_large = [max_bytes] {
    // Shifting by 20 divides by 1048576 and rounds down: 5242880 bytes reads as 5 MiB.
    return fail("larger than " + std::to_string(max_bytes >> 20) + " MiB");
  };
  // c_str() would end at the embedded null byte and open a different, shorter path, so such a name
  // is reported as not found.
  if (path.find('\0') != std::string::npos) return fail(os_error_text(ENOENT));
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    // A socket cannot be opened at all: as little a file as a FIFO.
    struct stat st {};
    // Asked by name, because there is no descriptor to examine. A folder or a regular file keeps
    // the error of the open, saved above since stat may change errno.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
      return not_regular();
    return fail(os_error_text(err));
  }
  // Closes the descriptor on every return below, including the refusals.
  UniqueFd owned(fd);
  struct stat st {};
  // Examines the opened descriptor rather than the path, so the answer holds for the very file
  // that is read, even if the name is changed meanwhile.
  if (::fstat(fd, &st) != 0) return fail(last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return not_regular();
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
  // The file may grow while it is read: never more than the limit and one.
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      // Repeats the limit for a file that grew after fstat, or whose reported size was too small.
      // Exactly max_bytes is still accepted.
      if (out.size() > max_bytes) return too_large();
    } else if (n == 0) {
      return out;
    } else if (errno != EINTR) {
      return fail(last_os_error());
    }
  }
}

}  // namespace harbrine::platform
