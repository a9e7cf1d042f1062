/*
 * Keeps config.json and its in-memory copy in step for the one process that holds the folder's
 * lock. Opening takes the lock, clears leftovers, migrates a legacy document if needed, then loads
 * the document or sets an unreadable one aside. A commit checks that the file is still the known
 * one, changes copies, replaces the file by a rename and only then publishes the copies in the
 * owner. The owner's mutex covers commits, snapshots and the lock's release. Published
 * configurations are shared as const, so a snapshot outlives later commits unchanged.
 */
#include "config/config_owner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fatal.h"
#include "core/os_error.h"
#include "core/uuid.h"
#include "diagnostics/operation.h"
#include "platform/atomic_file.h"
#include "platform/dirs.h"
#include "platform/fs.h"
#include "platform/unique_fd.h"

namespace harbrine {

namespace fs = std::filesystem;

namespace {

// The nesting limit given to the parser. A document the parser refuses is set aside like any other
// unreadable one.
constexpr size_t kMaxDepth = 127;
// The folder, beside this application's own, in which a legacy config.json is looked for.
constexpr std::string_view kLegacyIdentifier = "com.vordel.desktop";

const char kOwnerUnavailable[] = "Configuration owner unavailable.";
const char kCannotRead[] = "Configuration owner unavailable: cannot read config.";
const char kMigrationFailed[] = "Legacy configuration migration failed.";
const char kRecoveryFailed[] = "Configuration recovery failed.";
const char kSaveFailed[] = "save-failed";

using Fd = platform::UniqueFd;

Err<OwnerError> unavailable(std::string message) {
  return make_err(OwnerError{OwnerFailure::Unavailable, std::move(message)});
}

enum class ReadOutcome { Ok, Missing, Failed };

// Missing is reported only when the open fails with ENOENT. Callers treat that as a normal state,
// whereas Failed makes them stop, so a permission error is not mistaken for a first start.
ReadOutcome read_whole_file(const fs::path& path, std::string& out) {
  Fd fd(platform::open_file(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return errno == ENOENT ? ReadOutcome::Missing : ReadOutcome::Failed;
  out.clear();
  struct stat st {};
  // The size only sets the capacity. The loop below reads until end of file, so a file that
  // changed length after this query is still read to its end.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode))
    out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      return ReadOutcome::Failed;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return ReadOutcome::Ok;
}

// Eight bytes, lowest first, give the hash the same input whatever the width of dev_t or the
// machine's byte order: 0x0102 is fed as 02 01 and six zero bytes.
void put_le64(Sha256& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(std::span<const uint8_t>(b, 8));
}

// The device and inode are part of the identity, so a file replaced by another with the same bytes
// gets a different fingerprint. They come last at a fixed width, which keeps the boundary after
// the variable-length bytes unambiguous.
ConfigFingerprint fingerprint_of(std::string_view bytes, dev_t dev, ino_t ino) {
  Sha256 h;
  h.update(bytes);
  put_le64(h, static_cast<uint64_t>(dev));
  put_le64(h, static_cast<uint64_t>(ino));
  return ConfigFingerprint{h.finish()};
}

// Copies the legacy document into place without ever replacing a document
// that appeared meanwhile: the bytes go to a temporary file that is then
// linked in under the final name only if that name is still free.
Status migrate_legacy(const fs::path& legacy, const fs::path& document) {
  std::string bytes;
  if (read_whole_file(legacy, bytes) != ReadOutcome::Ok) return fail(kMigrationFailed);
  const fs::path folder = document.parent_path();
  // Only a clash of temporary names leads to another attempt; every other outcome returns at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path temp = folder / platform::atomic_temp_name();
    // O_EXCL guarantees a newly made file, so nothing that already bears the name is written to or
    // followed.
    Fd fd(platform::open_file(temp.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return fail(kMigrationFailed);
    }
    // The bytes are synced before the rename, so the final name does not come to stand for content
    // still waiting to be written.
    bool ok = platform::write_all(fd.get(), bytes) == 0 && platform::full_sync(fd.get()) == 0;
    if (ok && platform::rename_noreplace(temp.c_str(), document.c_str()) != 0) {
      // A document that appeared meanwhile wins; it is loaded as it is.
      ok = errno == EEXIST;
    }
    ::unlink(temp.c_str());  // no-op after a successful rename
    // The temporary name has been unlinked by now, on failure as well as on success.
    if (!ok) return fail(kMigrationFailed);
    (void)platform::sync_folder_path(folder.string());
    // The result of the folder sync is ignored: the document is already in place and can be
    // loaded.
    return {};
  }
  return fail(kMigrationFailed);
}

// A commit or a migration cut short by a crash leaves its temporary file
// behind. Only what is surely one of those goes: a regular file (no link, no
// folder) of the temporary pattern, owned by this user, with no mode bits
// beyond the 0600 it was made with. The caller holds the lock, so no other
// owner is writing one meanwhile. Best effort: a name that will not go stays.
void remove_leftover_temp_files(const fs::path& folder) {
  std::error_code ec;
  // The error_code forms do not throw for filesystem errors. A folder that cannot be listed, or an
  // error midway, just ends the cleanup.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    if (!platform::is_atomic_temp_name(entry.filename().native())) continue;
    struct stat st {};
    // lstat looks at the entry itself, so a link to a regular file is skipped as a link.
    if (::lstat(entry.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // The mask leaves the bits outside 0600: mode 0644 leaves 0044 and the file stays, while 0600
    // or 0400 leaves 0 and the file may go.
    if (st.st_uid != ::geteuid() || (st.st_mode & 07777 & ~0600) != 0) continue;
    ::unlink(entry.c_str());
  }
}

// The candidate is a sibling folder's document: /a/b/config.json leads to config.json in the
// legacy folder under /a. Other identifiers have none, and neither has a document directly under
// the root, whose parent is the root itself.
std::optional<fs::path> legacy_candidate(const fs::path& document, std::string_view identifier) {
  if (identifier != kAppIdentifier) return std::nullopt;
  if (!document.has_parent_path()) return std::nullopt;
  const fs::path folder = document.parent_path();
  if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
  return folder.parent_path() / kLegacyIdentifier / "config.json";
}

}  // namespace

// Takes over the descriptor that already holds the lock, so the lock lives as long as the owner
// unless release_lock ends it sooner.
ConfigOwner::ConfigOwner(fs::path path, AppConfig config, Native native, bool recovery_required,
                         std::optional<KnownFile> file, platform::UniqueFd lock_fd)
    : path_(std::move(path)),
      config_(std::make_shared<const AppConfig>(std::move(config))),
      native_(std::move(native)),
      recovery_required_(recovery_required),
      file_(std::move(file)),
      lock_fd_(std::move(lock_fd)) {}

ConfigOwner::~ConfigOwner() { release_lock(); }

// Closing the descriptor gives up the flock. Taking the mutex first makes the release wait for a
// commit in progress, so another process cannot become owner in the middle of its file work.
void ConfigOwner::release_lock() {
  std::lock_guard<std::mutex> guard(mutex_);
  lock_fd_.reset();
}

// The folder is created as a side effect, so the returned path can be written to, though the file
// itself may not exist.
Result<fs::path> config_json_path(std::string_view app_identifier) {
  auto folder = platform::app_config_dir(app_identifier);
  if (!folder) return fail("cannot resolve app config dir: " + folder.error());
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) return fail("cannot create config dir: " + os_error_text(ec.value()));
  return *folder / "config.json";
}

// A missing file is a success holding no fingerprint. A file that vanishes between the read and
// the status query is a failure.
Result<std::optional<ConfigFingerprint>> config_file_fingerprint(const fs::path& path) {
  std::string bytes;
  switch (read_whole_file(path, bytes)) {
    case ReadOutcome::Missing:
      return std::optional<ConfigFingerprint>{};
    case ReadOutcome::Failed:
      return fail(kSaveFailed);
    case ReadOutcome::Ok:
      break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(kSaveFailed);
  return std::optional<ConfigFingerprint>{fingerprint_of(bytes, st.st_dev, st.st_ino)};
}

Event config_operation_event(std::string_view kind) {
  Event event(EventKind::ConfigOperation, {Scope(ScopeKind::App, "app")});
  event.fact("kind", std::string(kind));
  event.fact("schema", 0);
  return event;
}

Result<std::unique_ptr<ConfigOwner>, OwnerError> open_config_owner(
    std::string_view app_identifier, std::optional<Diagnostics> journal) {
  auto path = config_json_path(app_identifier);
  if (!path) return unavailable(std::move(path).error());
  return open_config_owner_at(*path, app_identifier, std::move(journal));
}

Result<std::unique_ptr<ConfigOwner>, OwnerError> open_config_owner_at(
    const fs::path& document, std::string_view app_identifier, std::optional<Diagnostics> journal) {
  const auto legacy = legacy_candidate(document, app_identifier);

  if (!document.has_parent_path()) return unavailable(kSaveFailed);
  const fs::path folder = document.parent_path();
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return unavailable(kSaveFailed);

  // The lock file is shared by every instance of this identity, so it is
  // made 0666 before the umask and never truncated or removed.
  const fs::path lock_path = folder / "config-owner.lock";
  Fd lock(platform::open_file(lock_path.c_str(), O_RDWR | O_CREAT, 0666));
  // The sentence stays the first line; the system's reason (a read-only
  // folder, a lock that is a folder) is what a user can act on.
  if (lock.get() < 0)
    return unavailable(std::string(kOwnerUnavailable) + "\ncannot open " + lock_path.string() +
                       ": " + last_os_error());
  // LOCK_NB refuses at once instead of waiting for the current owner to exit. From here on each
  // early return closes `lock`, which lets a later attempt take it again.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0)
    return make_err(OwnerError{OwnerFailure::Taken, std::string(kConfigOwnerTaken)});
  remove_leftover_temp_files(folder);

  struct stat st {};
  // Migration is tried only when the document cannot be queried. If it exists after all, the
  // no-replace rename in migrate_legacy still keeps it.
  if (::stat(document.c_str(), &st) != 0 && legacy) {
    struct stat legacy_st {};
    if (::stat(legacy->c_str(), &legacy_st) == 0 && S_ISREG(legacy_st.st_mode)) {
      // A failed migration stops the opening. Going on would start from defaults while the user's
      // old settings still exist.
      if (auto migrated = migrate_legacy(*legacy, document); !migrated)
        return unavailable(migrated.error());
    }
  }

  AppConfig config;
  Native native;
  bool recovery_required = false;
  std::optional<fs::path> set_aside;
  std::string bytes;
  switch (read_whole_file(document, bytes)) {
    case ReadOutcome::Failed:
      return unavailable(std::string(kCannotRead) + "\ncannot read " + document.string() + ": " +
                         last_os_error());
    case ReadOutcome::Missing:
      // A first start: default settings under a fresh native record. No file is made here; the
      // first commit creates it.
      native = mint_native_record();
      break;
    case ReadOutcome::Ok: {
      std::optional<std::pair<AppConfig, Native>> loaded;
      // A text that does not parse leaves `loaded` empty, as does a parsed tree that
      // load_config_document turns down, so both take the recovery branch.
      if (auto parsed = json::parse(bytes, kMaxDepth))
        loaded = load_config_document(std::move(parsed).value());
      if (loaded) {
        config = std::move(loaded->first);
        native = std::move(loaded->second);
      } else {
        // Unreadable: set it aside unchanged and start from defaults; only a
        // save from the page may replace it.
        Operation recover = Operation::begin(journal, config_operation_event("recover"));
        recover.record(Outcome::Accepted);
        // The random part of the name keeps an earlier set-aside document from being overwritten
        // by this one.
        const fs::path quarantine = folder / ("config.json." + new_uuid_v4() + ".corrupt");
        // If the document cannot be moved, opening fails and leaves it where it is, rather than
        // running on defaults that a later commit would write over it.
        if (platform::rename_file(document.c_str(), quarantine.c_str()) != 0) {
          recover.fact("category", "io");
          recover.finish(Outcome::Failed);
          return unavailable(kRecoveryFailed);
        }
        recover.finish(Outcome::Succeeded);
        set_aside = quarantine;
        native = mint_native_record();
        // Commits that ask for the recovery check, bump_config_revision among them, are refused
        // until one without it succeeds.
        recovery_required = true;
      }
      break;
    }
  }

  // The fingerprint's inputs are taken from a second read, then the status
  // query, as every later check takes them.
  std::optional<ConfigOwner::KnownFile> file;
  std::string current;
  // After a first start or a set-aside this read normally finds nothing, and `file` stays empty.
  // external_change then expects the file to be absent until the first commit.
  ReadOutcome reread = read_whole_file(document, current);
  if (reread == ReadOutcome::Failed) return unavailable(kSaveFailed);
  if (reread == ReadOutcome::Ok) {
    struct stat doc_st {};
    if (::stat(document.c_str(), &doc_st) != 0) return unavailable(kSaveFailed);
    file = ConfigOwner::KnownFile{std::move(current), doc_st.st_dev, doc_st.st_ino};
  }
  std::unique_ptr<ConfigOwner> owner(new ConfigOwner(document, std::move(config), std::move(native),
                                                     recovery_required, std::move(file),
                                                     std::move(lock)));
  owner->set_aside_ = std::move(set_aside);
  return owner;
}

// Copies the whole state under the mutex, so the configuration, native record and fingerprint
// belong to the same commit.
OwnerState snapshot_owner_state(const ConfigOwner& owner) {
  return with_lock(owner.mutex_, [&] {
    // Hashing waits until a fingerprint is asked for and is then cached. A commit clears the
    // cache, so the next call hashes the new bytes.
    if (owner.file_ && !owner.fingerprint_) {
      owner.fingerprint_ = fingerprint_of(owner.file_->bytes, owner.file_->dev, owner.file_->ino);
    }
    return OwnerState{*owner.config_, owner.native_,
                      owner.file_ ? owner.fingerprint_ : std::nullopt, owner.recovery_required_};
  });
}

// Makes its own copy of the configuration, because an OwnerState holds it by value.
ConfigSnapshot config_snapshot_view(const OwnerState& state) {
  return ConfigSnapshot{std::make_shared<const AppConfig>(state.config), state.native.store_epoch,
                        state.native.revision};
}

// Shares the owner's configuration instead of copying it. A commit points the owner at a new
// object, so the one held here does not change.
ConfigSnapshot config_snapshot(const ConfigOwner& owner) {
  return with_lock(owner.mutex_, [&] {
    return ConfigSnapshot{owner.config_, owner.native_.store_epoch, owner.native_.revision};
  });
}

// Adds one member to an object the caller has already opened and must close, which lets other
// members follow it.
void write_snapshot_config(json::Writer& w, const ConfigSnapshot& snapshot) {
  w.key("config");
  w.begin_object();
  // The reader never admits a configuration these writers refuse.
  if (!write_app_config_members(w, *snapshot.config, false)) {
    fatal("configuration snapshot holds a value that cannot be written");
  }
  w.end_object();
}

std::string serialize_config_snapshot(const ConfigSnapshot& snapshot) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_snapshot_config(w, snapshot);
  w.key("store_epoch");
  w.string(snapshot.store_epoch);
  w.key("revision");
  w.string(snapshot.revision);
  w.end_object();
  return out;
}

Result<std::string> serialize_config_snapshot(const Result<ConfigSnapshot>& outcome) {
  if (!outcome) return fail(outcome.error());
  return serialize_config_snapshot(outcome.value());
}

// Only the message crosses over; the failure code is dropped.
Result<std::string> serialize_config_snapshot(const Result<ConfigSnapshot, CommitError>& outcome) {
  if (!outcome) return fail(outcome.error().message);
  return serialize_config_snapshot(outcome.value());
}

// The native record goes first because "_" sorts before the lower-case letters, which keeps the
// top-level keys in byte order.
Result<std::string> render_config_document(const AppConfig& config, const Native& native,
                                           size_t size_hint) {
  std::string out;
  // A hint of 0 means no previous size is known. Two services and three projects then reserve 1024
  // + 800 + 2100 = 3924 bytes.
  out.reserve(size_hint ? size_hint
                        : 1024 + 400 * config.services.size() + 700 * config.projects.size());
  json::Writer w(out, json::Layout::Pretty);
  w.begin_object();
  w.key("_harbrine_native");
  write_native_record(w, native);
  if (auto written = write_app_config_members(w, config, true); !written) {
    return fail(written.error());
  }
  w.end_object();
  return out;
}

Err<CommitError> commit_failure(CommitFailure code) {
  return make_err(CommitError{code, std::string(kCommitFailureWords.word(code))});
}

// The commit's body, a friend of the owner so it can hold the owner's mutex
// through the file work.
class ConfigCommit {
 public:
  // Null when config.json is still the file the owner last read or wrote,
  // else the refusal. Comparing the bytes, device and inode themselves is
  // what comparing their fingerprints decides, without hashing the file.
  static std::optional<CommitFailure> external_change(const ConfigOwner& owner) {
    std::string bytes;
    switch (read_whole_file(owner.path_, bytes)) {
      case ReadOutcome::Missing:
        // Absence is a change only if the owner knew a file. Before the first commit it is the
        // expected state.
        if (owner.file_) return CommitFailure::ExternalChange;
        return std::nullopt;
      case ReadOutcome::Failed:
        return CommitFailure::SaveFailed;
      case ReadOutcome::Ok:
        break;
    }
    struct stat st {};
    if (::stat(owner.path_.c_str(), &st) != 0) return CommitFailure::SaveFailed;
    const auto& known = owner.file_;
    // The bytes are compared last, after the two cheap numbers. A file replaced by an identical
    // copy has another inode and counts as changed; one whose timestamps alone moved does not.
    if (known && st.st_dev == known->dev && st.st_ino == known->ino && bytes == known->bytes) {
      return std::nullopt;
    }
    return CommitFailure::ExternalChange;
  }

  // Everything up to the write works on copies, so a refusal along the way leaves the owner as it
  // was. The mutex is held throughout, so `change` and `peer_check` must not call back into
  // functions that lock this owner.
  static Result<ConfigSnapshot, CommitError> run(ConfigOwner& owner,
                                                 const std::optional<ExpectedState>& expected,
                                                 bool recovery_check, const ConfigChange& change,
                                                 const PeerCheck& peer_check) {
    return with_lock(owner.mutex_, [&]() -> Result<ConfigSnapshot, CommitError> {
      // Both the epoch and the revision must match what the caller last saw. Without an expected
      // state the commit applies to whatever is current.
      if (expected && (expected->store_epoch != owner.native_.store_epoch ||
                       expected->revision != owner.native_.revision)) {
        return commit_failure(CommitFailure::StateChanged);
      }
      if (recovery_check && owner.recovery_required_) {
        return commit_failure(CommitFailure::RecoveryRequired);
      }
      if (auto refused = external_change(owner)) return commit_failure(*refused);

      // Snapshots may still share the current configuration, so the change gets a copy to edit.
      auto config = std::make_shared<AppConfig>(*owner.config_);
      Native native = owner.native_;
      if (change) {
        // A returned text is a refusal and becomes the error's message; the edited copies are
        // discarded with it.
        if (auto refused = change(*config, native)) {
          return make_err(CommitError{CommitFailure::ChangeRefused, std::move(*refused)});
        }
      }
      // Runs after the change, so an entry whose project was just removed does not reach the file.
      // The entry's first part is compared with the project ids.
      std::erase_if(native.created_projects, [&](const auto& entry) {
        for (const auto& p : config->projects) {
          if (p.id == entry.first) return false;
        }
        return true;
      });

      // Counted from the owner's record rather than the changed copy, so a change cannot set the
      // revision itself. "41" becomes "42"; at the largest 64-bit value the commit is refused,
      // since adding one would wrap to 0.
      const auto revision = parse_canonical_revision(owner.native_.revision);
      if (!revision) fatal("stored configuration revision is not canonical");
      if (*revision == UINT64_MAX) return commit_failure(CommitFailure::CapacityExceeded);
      native.revision = std::to_string(*revision + 1);

      auto bytes = render_config_document(*config, native,
                                          owner.file_ ? owner.file_->bytes.size() + 4096 : 0);
      if (!bytes) return commit_failure(CommitFailure::SaveFailed);

      // The new fingerprint's inputs are the bytes written and the temporary
      // file's own device and inode, which the rename keeps: once the file is
      // in place nothing can fail that would leave the owner out of step.
      struct stat written_st {};
      // The hook reports both kinds of refusal as text. This flag tells a peer's refusal, whose
      // text is passed on, from a failed status query.
      bool peer_refused = false;
      auto before_rename = [&](int fd) -> std::optional<std::string> {
        if (peer_check) {
          if (auto refused = peer_check()) {
            peer_refused = true;
            return refused;
          }
        }
        if (::fstat(fd, &written_st) != 0) return std::string(kSaveFailed);
        return std::nullopt;
      };
      auto outcome = platform::atomic_write_file(owner.path_, *bytes, before_rename, 0600);
      // A folder that could not be synced is let through because the new file already has its
      // final name, and the owner has to follow what is on disk.
      if (!outcome &&
          outcome.error().stage != platform::AtomicWriteFailure::Stage::FolderNotSynced) {
        if (peer_refused) {
          return make_err(
              CommitError{CommitFailure::PeerRefused, std::move(outcome.error().detail)});
        }
        return commit_failure(CommitFailure::SaveFailed);
      }

      owner.config_ = std::move(config);
      owner.native_ = std::move(native);
      // The file now holds a document this owner wrote, so nothing is left to recover.
      owner.recovery_required_ = false;
      owner.file_ =
          ConfigOwner::KnownFile{std::move(bytes).value(), written_st.st_dev, written_st.st_ino};
      // The cached fingerprint describes the replaced file; snapshot_owner_state computes a new
      // one on demand.
      owner.fingerprint_.reset();
      // The owner has already moved to the new revision, so a retry that still expects the old one
      // is answered with StateChanged.
      if (!outcome) return commit_failure(CommitFailure::OutcomeUnknown);
      return ConfigSnapshot{owner.config_, owner.native_.store_epoch, owner.native_.revision};
    });
  }
};

Result<ConfigSnapshot, CommitError> commit_config(ConfigOwner& owner,
                                                  const std::optional<ExpectedState>& expected,
                                                  bool recovery_check, const ConfigChange& change,
                                                  const PeerCheck& peer_check) {
  return ConfigCommit::run(owner, expected, recovery_check, change, peer_check);
}

// An empty change still rewrites the document with the next revision, so callers holding the old
// revision are refused afterwards.
Result<ConfigSnapshot, CommitError> bump_config_revision(
    ConfigOwner& owner, const std::optional<ExpectedState>& expected) {
  return commit_config(owner, expected, true, {}, {});
}

}  // namespace harbrine
