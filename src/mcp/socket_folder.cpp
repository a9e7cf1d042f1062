#include "mcp/socket_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "core/os_error.h"
#include "core/random.h"

namespace harbrine::mcp {

namespace {

constexpr int kAttempts = 65536;

bool our_name(std::string_view name) {
  if (name.size() != kSocketFolderPrefix.size() + kSocketFolderRandomLength ||
      name.substr(0, kSocketFolderPrefix.size()) != kSocketFolderPrefix) {
    return false;
  }
  for (char c : name.substr(kSocketFolderPrefix.size())) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

platform::UniqueFd open_folder(int at, const char* name) {
  return platform::UniqueFd(
      ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// Whether the open folder holds nothing but a socket named "s".
bool only_the_socket(int folder) {
  // fdopendir takes the descriptor: read through a duplicate, so the lock
  // stays on the one we keep.
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return false;
  }
  bool ok = true;
  while (ok) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    ok = name == "s" && ::fstatat(folder, "s", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISSOCK(st.st_mode);
  }
  ::closedir(dir);
  return ok;
}

// Removes one folder of `base` if it is a stale one of ours; true if it went.
bool remove_if_stale(int base, const char* name, uid_t uid, time_t older_than) {
  struct stat before {};
  if (::fstatat(base, name, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(before.st_mode) ||
      before.st_uid != uid || (before.st_mode & 07777) != 0700 ||
      before.st_mtim.tv_sec > older_than) {
    return false;
  }
  platform::UniqueFd folder = open_folder(base, name);
  if (!folder) return false;
  struct stat opened {};
  // The same folder that was looked at, not one put in its place meanwhile.
  if (::fstat(folder.get(), &opened) != 0 || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return false;
  }
  // A live owner holds the lock for the folder's whole life.
  if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!only_the_socket(folder.get())) return false;
  if (::unlinkat(folder.get(), "s", 0) != 0 && errno != ENOENT) return false;
  return ::unlinkat(base, name, AT_REMOVEDIR) == 0;
}

}  // namespace

Result<SocketFolder> make_socket_folder(const std::string& base) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string path = base + "/" + std::string(kSocketFolderPrefix) +
                       random_alphanumeric(kSocketFolderRandomLength);
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail("cannot make the socket folder " + path + ": " + last_os_error());
    }
    // Locked before anything else is done with it; until then its age keeps
    // every sweep away.
    platform::UniqueFd lock = open_folder(AT_FDCWD, path.c_str());
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      const std::string error = last_os_error();
      ::rmdir(path.c_str());
      return fail("cannot lock the socket folder " + path + ": " + error);
    }
    return SocketFolder{std::move(path), std::move(lock)};
  }
  return fail("no free socket folder name in " + base);
}

size_t remove_stale_socket_folders(const std::string& base, std::chrono::seconds min_age) {
  platform::UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return 0;
  const int copy = ::fcntl(base_fd.get(), F_DUPFD_CLOEXEC, 0);
  DIR* dir = copy >= 0 ? ::fdopendir(copy) : nullptr;
  if (dir == nullptr) {
    if (copy >= 0) ::close(copy);
    return 0;
  }
  const uid_t uid = ::geteuid();
  const time_t older_than = ::time(nullptr) - static_cast<time_t>(min_age.count());
  size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (!our_name(entry->d_name)) continue;
    if (remove_if_stale(base_fd.get(), entry->d_name, uid, older_than)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace harbrine::mcp
