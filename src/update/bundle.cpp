#include "update/bundle.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/os_error.h"
#include "core/random.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"
#include "update/program_check.h"
#include "update/release_manifest.h"

namespace harbrine {

namespace fs = std::filesystem;
using platform::UniqueFd;

namespace {

constexpr size_t kMaxBundleManifestBytes = 64 * 1024;
constexpr off_t kWritebackStep = 4 << 20;

Err<std::string> install_error(std::string what) { return fail("install: " + std::move(what)); }

// The last os error as text, for an error message.
std::string os_text(int err) { return os_error_text(err); }

UniqueFd open_folder_at(int dirfd, const char* name) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

// Removes `name` in `dirfd` and, when it is a folder, everything below it,
// never following a link (a link is removed itself). Best effort: what cannot
// be removed stays, and the next install's clean-up tries again.
void remove_tree_at(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  UniqueFd folder = open_folder_at(dirfd, name);
  if (!folder) return;
  DIR* dir = ::fdopendir(folder.get());
  if (dir == nullptr) return;
  folder.release();  // the stream owns it now
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  for (const std::string& n : names) remove_tree_at(::dirfd(dir), n.c_str());
  ::closedir(dir);
  (void)::unlinkat(dirfd, name, AT_REMOVEDIR);
}

Result<json::Value> parse_manifest(std::string_view text) {
  if (text.size() > kMaxBundleManifestBytes)
    return fail(std::string(kBundleManifest) + " is too big");
  auto parsed = json::parse(text, 4);
  if (!parsed) return fail(std::string(kBundleManifest) + ": " + parsed.error().message);
  return std::move(parsed).value();
}

Result<json::Value> read_manifest_at(int dirfd) {
  int raw;
  do {
    raw = ::openat(dirfd, std::string(kBundleManifest).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return fail(std::string(kBundleManifest) + ": " + last_os_error());
  UniqueFd fd(raw);
  std::string text;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string(kBundleManifest) + ": " + last_os_error());
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxBundleManifestBytes) break;
  }
  return parse_manifest(text);
}

bool one_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Our bundle.json: the identifier and the program's name, one component.
Result<std::pair<std::string, std::string>> bundle_identity(const json::Value& manifest) {
  const json::Value* identifier = manifest.find("identifier");
  const json::Value* executable = manifest.find("executable");
  if (!manifest.is_object() || identifier == nullptr || !identifier->is_string() ||
      executable == nullptr || !executable->is_string())
    return fail(std::string(kBundleManifest) + " names no identifier and executable");
  if (identifier->as_string() != kBundleIdentifier)
    return fail(std::string(kBundleManifest) + " belongs to " + identifier->as_string());
  if (!one_component(executable->as_string()))
    return fail(std::string(kBundleManifest) + " names no program");
  return std::make_pair(identifier->as_string(), executable->as_string());
}

Result<std::pair<std::string, std::string>> read_bundle_identity(int dirfd) {
  auto manifest = read_manifest_at(dirfd);
  if (!manifest) return fail(manifest.error());
  return bundle_identity(*manifest);
}

// A regular file (not a link) that its owner may execute.
bool is_program_at(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
         (st.st_mode & S_IXUSR) != 0;
}

// ---- the archive --------------------------------------------------------

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;
using EntryTaker = std::function<Status(archive*, archive_entry*)>;

std::string archive_error(archive* a) {
  return archive_error_string(a) != nullptr ? archive_error_string(a) : "";
}

// Hands each entry of the tar.gz `bytes` to `take`, in order, until it
// fails; the reader's own failures go through `error` (the caller's stage).
Status read_entries(std::string_view bytes, Err<std::string> (*error)(std::string),
                    const EntryTaker& take) {
  ArchivePtr a(archive_read_new());
  if (!a) return error("cannot read the package");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return error("the package is not a tar.gz: " + archive_error(a.get()));
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return error("the package is damaged: " + archive_error(a.get()));
    if (Status ok = take(a.get(), entry); !ok) return ok;
  }
}

// An entry's path as components; "." and empty components dropped. None
// when it is absolute or climbs with "..".
std::optional<std::vector<std::string>> split_entry_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

Err<std::string> verify_error(std::string what) { return fail("verify: " + std::move(what)); }

// A text member of the package's bundle.json; none when absent or no text.
const std::string* text_member(const json::Value& manifest, std::string_view name) {
  const json::Value* value = manifest.find(name);
  return value != nullptr && value->is_string() ? &value->as_string() : nullptr;
}

// The package's release against the expected one: the manifest's version,
// above the running one, for this platform.
Status verify_release(const json::Value& manifest, const PackageExpectation& expected) {
  const std::string* version = text_member(manifest, "version");
  if (version == nullptr) return verify_error("the package's bundle.json names no version");
  auto offered = parse_semver(*version);
  if (!offered) return verify_error("the package's " + offered.error());
  auto announced = parse_semver(expected.version);
  if (!announced) return verify_error("the manifest's " + announced.error());
  if (compare_semver(*offered, *announced) != 0)
    return verify_error("the package is version " + *version + ", not the announced " +
                        expected.version);
  auto running = parse_semver(expected.running_version);
  if (!running) return verify_error("the running " + running.error());
  if (compare_semver(*offered, *running) <= 0)
    return verify_error("the package's version " + *version + " is not newer than the running " +
                        expected.running_version);
  const std::string* platform = text_member(manifest, "platform");
  if (platform == nullptr) return verify_error("the package's bundle.json names no platform");
  if (*platform != expected.platform)
    return verify_error("the package is for " + *platform + ", not " + expected.platform);
  return {};
}

// A file at the top of the package's bundle, as far as the check reads it.
struct TopFile {
  mode_t mode = 0;
  std::string head;
};

// Unpacks into the staging folder `root` (its descriptor): the entries below
// the archive's one top folder, which become the staging folder's own.
class Unpacker {
 public:
  Unpacker(int root, uint64_t max_bytes) : root_(root), max_bytes_(max_bytes) {}

  Status unpack(std::string_view bytes) {
    if (Status ok = read_entries(bytes, &install_error,
                                 [this](archive* a, archive_entry* e) { return take_entry(a, e); });
        !ok)
      return ok;
    if (top_.empty()) return install_error("the package is empty");
    return sync_folders();
  }

 private:
  Status take_entry(archive* a, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) return install_error("the package has an entry without a name");
    const std::string path = raw;
    auto parts = split_entry_path(path);
    if (!parts) return install_error("the package has an unsafe path: " + path);
    if (archive_entry_hardlink(entry) != nullptr)
      return install_error("the package has a link: " + path);
    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR)
      return install_error("the package has something other than files and folders: " + path);
    if (parts->empty()) return {};  // "./": the archive's own root
    if (top_.empty()) top_ = parts->front();
    if (parts->front() != top_) return install_error("the package has more than one top folder");
    if (parts->size() == 1 && type != AE_IFDIR)
      return install_error("the package's top is not a folder");
    std::string key;
    for (size_t i = 1; i < parts->size(); ++i) key += (i > 1 ? "/" : "") + (*parts)[i];
    if (!seen_.insert(key).second) return install_error("the package has a duplicate: " + path);
    if (parts->size() == 1) return {};  // the top folder: the staging folder itself

    const mode_t mode = archive_entry_perm(entry) & 0755;
    auto parent = open_parent(*parts);
    if (!parent) return fail(parent.error());
    const std::string& leaf = parts->back();
    if (type == AE_IFDIR) return make_folder(parent->get(), leaf, mode | 0700, key, true);
    return write_file(a, parent->get(), leaf, mode, path);
  }

  // The folder holding the entry, created on the way where the archive did
  // not list it first; never through a link.
  Result<UniqueFd> open_parent(const std::vector<std::string>& parts) {
    UniqueFd current(::fcntl(root_, F_DUPFD_CLOEXEC, 3));
    std::string key;
    for (size_t i = 1; i + 1 < parts.size(); ++i) {
      key += (i > 1 ? "/" : "") + parts[i];
      if (Status ok = make_folder(current.get(), parts[i], 0755, key, false); !ok)
        return fail(ok.error());
      UniqueFd next = open_folder_at(current.get(), parts[i].c_str());
      if (!next) return install_error(key + ": " + last_os_error());
      current = std::move(next);
    }
    return current;
  }

  // An explicit folder entry sets its mode; one made on the way keeps 0755.
  Status make_folder(int dirfd, const std::string& name, mode_t mode, const std::string& key,
                     bool explicit_entry) {
    if (::mkdirat(dirfd, name.c_str(), mode) == 0) {
      folders_.push_back(key);
    } else if (errno != EEXIST) {
      return install_error(key + ": " + last_os_error());
    }
    if (explicit_entry && ::fchmodat(dirfd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno != ENOTSUP)
      return install_error(key + ": " + last_os_error());
    return {};
  }

  Status write_file(archive* a, int dirfd, const std::string& name, mode_t mode,
                    const std::string& path) {
    int raw;
    do {
      raw =
          ::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) return install_error(path + ": " + last_os_error());
    UniqueFd fd(raw);
    char buf[256 * 1024];
    off_t offset = 0;
    off_t flushed = 0;
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
      if (n == 0) break;
      if (n < 0)
        return install_error("the package is damaged at " + path + ": " + archive_error(a));
      written_ += static_cast<uint64_t>(n);
      if (written_ > max_bytes_) return install_error("the package unpacks to too much");
      if (platform::write_all(fd.get(), std::string_view(buf, static_cast<size_t>(n))) != 0)
        return install_error(path + ": " + last_os_error());
      offset += static_cast<off_t>(n);
      // Starts the disk writes while the rest is still being unpacked, so
      // the sync at the end waits only for the tail.
      if (offset - flushed >= kWritebackStep) {
        (void)::sync_file_range(fd.get(), flushed, offset - flushed, SYNC_FILE_RANGE_WRITE);
        flushed = offset;
      }
    }
    // The umask does not decide what a program of the bundle may do.
    if (::fchmod(fd.get(), mode) != 0) return install_error(path + ": " + last_os_error());
    if (platform::full_sync(fd.get()) != 0) return install_error(path + ": " + last_os_error());
    return {};
  }

  // Every folder made, deepest first, then the staging folder itself.
  Status sync_folders() {
    for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) {
      UniqueFd fd(::openat(root_, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd || platform::sync_folder(fd.get()) != 0)
        return install_error(*it + ": " + last_os_error());
    }
    if (platform::sync_folder(root_) != 0) return install_error(last_os_error());
    return {};
  }

  const int root_;
  const uint64_t max_bytes_;
  uint64_t written_ = 0;
  std::string top_;
  std::set<std::string> seen_;
  std::vector<std::string> folders_;
};

// A new sibling folder ".<name>.new-XXXXXX", made 0755.
Result<std::string> make_staging(int parent, const std::string& prefix) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string name = prefix + random_alphanumeric(6);
    if (::mkdirat(parent, name.c_str(), 0755) == 0) return name;
    if (errno != EEXIST) return install_error("cannot make a staging folder: " + last_os_error());
  }
  return install_error("cannot make a staging folder");
}

void remove_stale_staging(int parent, const std::string& prefix) {
  UniqueFd dup(::fcntl(parent, F_DUPFD_CLOEXEC, 3));
  if (!dup) return;
  DIR* dir = ::fdopendir(dup.get());
  if (dir == nullptr) return;
  dup.release();
  std::vector<std::string> stale;
  while (dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n.size() > prefix.size() && n.substr(0, prefix.size()) == prefix) stale.emplace_back(n);
  }
  ::closedir(dir);
  for (const std::string& n : stale) remove_tree_at(parent, n.c_str());
}

// The staging folder takes the install folder's name, and the old tree the
// staging name: in one exchange, or where the file system has none, in two
// renames with the first undone if the second fails.
Status swap_in(int parent, const std::string& staging, const std::string& installed,
               const std::string& prefix) {
  if (platform::exchange_names(parent, staging.c_str(), installed.c_str()) == 0) return {};
  const int err = errno;
  if (err == EXDEV)
    return install_error("the install folder cannot be exchanged on this file system: " +
                         os_text(err));
  if (err != EINVAL && err != ENOSYS)
    return install_error("cannot exchange the install folder: " + os_text(err));

  // Paths for the seam's rename, relative to the parent's descriptor.
  const std::string self = "/proc/self/fd/" + std::to_string(parent) + "/";
  std::string aside;
  for (int attempt = 0; attempt < 16 && aside.empty(); ++attempt) {
    std::string name = prefix + random_alphanumeric(6);
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
      aside = std::move(name);
  }
  if (aside.empty()) return install_error("cannot name the old install folder");
  if (platform::rename_file((self + installed).c_str(), (self + aside).c_str()) != 0)
    return install_error("cannot move the install folder aside: " + last_os_error());
  if (platform::rename_file((self + staging).c_str(), (self + installed).c_str()) != 0) {
    const std::string error = last_os_error();
    if (platform::rename_file((self + aside).c_str(), (self + installed).c_str()) != 0)
      return install_error("cannot move the new folder in (" + error +
                           ") nor the old one back: " + last_os_error());
    return install_error("cannot move the new folder in: " + error);
  }
  // The old tree now sits under the name the caller removes.
  if (::renameat(parent, aside.c_str(), parent, staging.c_str()) != 0) {
    remove_tree_at(parent, aside.c_str());
  }
  return {};
}

}  // namespace

Result<InstalledBundle> locate_installed_bundle(const fs::path& executable) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(executable, ec);
  if (ec || executable.empty()) return install_error("the start-up executable is unknown");
  const fs::path folder = absolute.parent_path();
  UniqueFd fd(platform::open_file(folder.c_str(), O_RDONLY | O_DIRECTORY));
  if (!fd) return install_error(folder.string() + ": " + last_os_error());
  auto identity = read_bundle_identity(fd.get());
  if (!identity)
    return install_error(folder.string() + " is not an installed bundle (" + identity.error() +
                         ")");
  if (identity->second != absolute.filename().string())
    return install_error(folder.string() + " is the bundle of " + identity->second + ", not of " +
                         absolute.filename().string());
  if (!is_program_at(fd.get(), std::string(kBridgeProgram)))
    return install_error(folder.string() + " holds no " + std::string(kBridgeProgram));
  return InstalledBundle{folder, std::move(identity->first), std::move(identity->second)};
}

Status verify_bundle_package(std::string_view package, const PackageExpectation& expected) {
  // The program's name comes from bundle.json, which may come after it: the
  // head of every file at the top of the bundle is kept until the end.
  std::string top;
  std::map<std::string, TopFile> files;
  Status read =
      read_entries(package, &verify_error, [&](archive* a, archive_entry* entry) -> Status {
        const char* raw = archive_entry_pathname(entry);
        auto parts = split_entry_path(raw != nullptr ? raw : "");
        if (!parts || parts->empty()) return {};
        if (top.empty()) top = parts->front();
        if (parts->size() != 2 || parts->front() != top ||
            archive_entry_filetype(entry) != AE_IFREG)
          return {};
        TopFile& file = files[(*parts)[1]];
        file.mode = archive_entry_perm(entry);
        const size_t want =
            (*parts)[1] == kBundleManifest ? kMaxBundleManifestBytes + 1 : kProgramHeaderBytes;
        file.head.assign(want, '\0');
        size_t got = 0;
        while (got < want) {
          const la_ssize_t n = archive_read_data(a, file.head.data() + got, want - got);
          if (n < 0)
            return verify_error("the package is damaged at " + std::string(raw) + ": " +
                                archive_error(a));
          if (n == 0) break;
          got += static_cast<size_t>(n);
        }
        file.head.resize(got);
        return {};
      });
  if (!read) return read;

  const auto manifest_file = files.find(std::string(kBundleManifest));
  if (manifest_file == files.end()) return verify_error("the package holds no bundle.json");
  auto manifest = parse_manifest(manifest_file->second.head);
  if (!manifest) return verify_error("the package's " + manifest.error());
  auto identity = bundle_identity(*manifest);
  if (!identity) return verify_error("the package's " + identity.error());
  if (Status release = verify_release(*manifest, expected); !release) return release;

  const std::string& name = identity->second;
  const auto program = files.find(name);
  if (program == files.end()) return verify_error("the package holds no program " + name);
  if ((program->second.mode & S_IXUSR) == 0)
    return verify_error("the package's program " + name + " is not executable");
  if (auto foreign = foreign_program(program->second.head))
    return verify_error("the package's program " + name + " " + *foreign);
  return {};
}

Status install_bundle_archive(const InstalledBundle& bundle, std::string_view archive,
                              uint64_t max_unpacked) {
  const std::string installed = bundle.folder.filename().string();
  if (!one_component(installed) || !bundle.folder.is_absolute())
    return install_error(bundle.folder.string() + " is not an install folder");
  UniqueFd parent(platform::open_file(bundle.folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY));
  if (!parent) return install_error(bundle.folder.parent_path().string() + ": " + last_os_error());
  const std::string prefix = "." + installed + ".new-";

  remove_stale_staging(parent.get(), prefix);
  auto staging = make_staging(parent.get(), prefix);
  if (!staging) return fail(staging.error());
  // Whatever fails from here removes the staging folder.
  struct Cleanup {
    int parent;
    const std::string& name;
    ~Cleanup() { remove_tree_at(parent, name.c_str()); }
  } cleanup{parent.get(), *staging};

  {
    UniqueFd root = open_folder_at(parent.get(), staging->c_str());
    if (!root) return install_error("cannot open the staging folder: " + last_os_error());
    Unpacker unpacker(root.get(), max_unpacked);
    if (Status ok = unpacker.unpack(archive); !ok) return ok;
    auto identity = read_bundle_identity(root.get());
    if (!identity) return install_error("the package is not a bundle (" + identity.error() + ")");
    if (identity->first != bundle.identifier || identity->second != bundle.executable)
      return install_error("the package is the bundle of another program");
    for (const std::string& program : {identity->second, std::string(kBridgeProgram)})
      if (!is_program_at(root.get(), program))
        return install_error("the package holds no program " + program);
  }
  if (platform::sync_folder(parent.get()) != 0)
    return install_error("cannot sync " + bundle.folder.parent_path().string() + ": " +
                         last_os_error());

  if (Status swapped = swap_in(parent.get(), *staging, installed, prefix); !swapped) return swapped;
  // The swap is done: the new tree is installed whatever happens below. A
  // failed flush of the folder's entry or a removal that stops halfway is
  // not an install failure (the next install removes what is left).
  if (platform::sync_folder(parent.get()) != 0)
    std::fprintf(stderr, "harbrine: install folder not synced: %s\n", last_os_error().c_str());
  return {};  // the cleanup removes the old tree, now under the staging name
}

}  // namespace harbrine
