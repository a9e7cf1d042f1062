/*
 * Replaces a file so that its name leads to either the old bytes or the complete new ones. The
 * bytes go to a randomly named neighbour that is written, synced and shown to the optional hook
 * before it is renamed over the target. TempFile owns that neighbour from its creation on and
 * removes it on every return before the rename. The folder is synced last, because the rename is a
 * change to the folder and not to the file.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/os_error.h"
#include "core/random.h"
#include "platform/fs.h"

namespace harbrine::platform {

namespace {

constexpr int kNameAttempts = 100;
constexpr std::string_view kTempPrefix = ".tmp";
constexpr size_t kTempRandomLength = 6;

using Failure = AtomicWriteFailure;

Err<Failure> failure(Failure::Stage stage, std::string detail) {
  return make_err(Failure{stage, std::move(detail)});
}

// The temporary file until it has been renamed: whatever way the write ends
// before that, the descriptor is closed and the name removed.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFile() {
    close();
    // After the rename the temporary name is no longer ours: another writer could have drawn it
    // again, and its file must not be removed.
    if (!renamed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void mark_renamed() { renamed_ = true; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second call harmless: the destructor closes again, and by then the number could
    // belong to another open file.
    fd_ = -1;
  }

 private:
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

}  // namespace

std::string atomic_temp_name() {
  return std::string(kTempPrefix) + random_alphanumeric(kTempRandomLength);
}

bool is_atomic_temp_name(std::string_view name) {
  // The length test comes first, so the iterator offset below stays in range. ".tmpA1b2C3" has 4 +
  // 6 characters and passes; ".tmpA1b2C" is one short.
  if (name.size() != kTempPrefix.size() + kTempRandomLength || !name.starts_with(kTempPrefix)) {
    return false;
  }
  return std::all_of(name.begin() + kTempPrefix.size(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

Result<void, AtomicWriteFailure> atomic_write_file(const std::filesystem::path& target,
                                                   std::string_view bytes,
                                                   const BeforeRename& before_rename, mode_t mode) {
  std::filesystem::path folder = target.parent_path();
  // A bare name such as "state.json" has no parent part; "." keeps the temporary file in the same
  // folder, and the folder sync needs a path too.
  if (folder.empty()) folder = ".";

  int fd = -1;
  std::string temp_path;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    temp_path = (folder / atomic_temp_name()).string();
    fd = open_file(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL, mode);
    // Only a name collision is worth another draw; other errors end the write at once.
    if (fd < 0 && errno != EEXIST) {
      return failure(Failure::Stage::NotWritten, last_os_error());
    }
  }
  if (fd < 0) return failure(Failure::Stage::NotWritten, os_error_text(EEXIST));

  TempFile temp(fd, std::move(temp_path));
  // Synced before the rename, or a crash could leave the target's name on a file whose bytes never
  // reached the disk.
  if (write_all(temp.fd(), bytes) != 0 || full_sync(temp.fd()) != 0) {
    return failure(Failure::Stage::NotWritten, last_os_error());
  }
  if (before_rename) {
    if (std::optional<std::string> refusal = before_rename(temp.fd())) {
      return failure(Failure::Stage::Refused, std::move(*refusal));
    }
  }
  if (rename_file(temp.path().c_str(), target.c_str()) != 0) {
    return failure(Failure::Stage::NotWritten, last_os_error());
  }
  // Marked before the folder sync, whose failure also returns through the destructor.
  temp.mark_renamed();
  temp.close();

  if (Status synced = sync_folder_path(folder.string()); !synced) {
    return failure(Failure::Stage::FolderNotSynced, std::move(synced).error());
  }
  return {};
}

}  // namespace harbrine::platform
