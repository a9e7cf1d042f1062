/*
 * Opens the journal folder and does the file work behind the writer. The open locks and audits the
 * folder, restores metadata, rings, incident and snapshot, freezes an incident if the previous
 * session is still marked active, and records the new session before pruning and announcing it.
 * Afterwards the writer reaches the files through its storage pointer, a FolderJournal, whose slot
 * index ties events to their places in the ring files and whose owner descriptor holds the folder
 * lock. A failed open still returns a writer, but a halted one.
 */
#include "diagnostics/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fatal.h"
#include "diagnostics/journal_file.h"
#include "diagnostics/records.h"
#include "diagnostics/snapshot.h"
#include "platform/fs.h"

namespace harbrine::diagnostics {

namespace {

Status to_status(const IoStatus& s) {
  if (s) return {};
  return fail(describe(s.error()));
}

// Pool names come from the code, not from input, so an unknown one ends the process. The
// dereference below relies on fatal not returning.
Pool pool_or_die(std::string_view name) {
  auto p = pool_from_name(name);
  if (!p) fatal("diagnostics: not a journal file: " + std::string(name));
  return *p;
}

std::string entry_path(const std::string& folder, std::string_view name) {
  return folder + "/" + std::string(name);
}

// Steps 1 to 4: the folder, its lock and its audit. Returns the locked
// owner descriptor, or the health word of the failure.
Result<platform::UniqueFd, std::string> take_folder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("disk");
  // Applied even when the folder already existed, since create_directories leaves the mode of an
  // existing folder alone and the umask shapes that of a new one.
  if (::chmod(folder.c_str(), 0700) != 0) return fail("disk");
  // Close-on-exec (open_file adds it): no child may inherit the lock.
  platform::UniqueFd owner(platform::open_file(entry_path(folder, kOwnerName).c_str(),
                                               O_RDWR | O_CREAT | O_NOFOLLOW, 0666));
  if (!owner) return fail("disk");
  // The lock must be held before the audit, which deletes files that a running owner may be using.
  // LOCK_NB makes a second process fail at once instead of waiting for the first to end.
  const int fd = owner.get();
  // Refused for whatever reason, the folder is someone else's.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail("ownership");
  auto bail = []() -> Result<platform::UniqueFd, std::string> { return fail("disk"); };
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return bail();
  // Names are collected first and unlinked after the scan, because POSIX leaves open whether
  // readdir notices entries removed while it is running.
  std::vector<std::string> doomed;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        ::closedir(dir);
        return bail();
      }
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kOwnerName) continue;
    if (auto pool = pool_from_name(name)) {
      struct stat st {};
      // Only a regular file within its capacity stays; a link, a folder or
      // anything else planted at a journal name goes.
      if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= pool_capacity(*pool)) {
        continue;
      }
    }
    doomed.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : doomed) {
    // A file that has already vanished is as good as removed. Any other failure ends the open, so
    // an unexpected entry is never left behind in silence.
    if (::unlink(entry_path(folder, name).c_str()) != 0 && errno != ENOENT) return bail();
  }
  // The audit skipped the owner file without checking its size, so it is emptied before the folder
  // total is measured against the budget.
  if (::ftruncate(fd, 0) != 0) return bail();
  auto total = dir_total_bytes(folder);
  if (!total || *total > kFolderBudget) return bail();
  return owner;
}

}  // namespace

// The marker counts only if both the epoch and the session equal those of the metadata record, so
// one left by an earlier session proves nothing about the last. Content that ends at or before the
// marker's offset is refused first, which also keeps substr within range.
bool panic_marker_matches(std::string_view content, uint64_t epoch, std::string_view session) {
  if (content.size() <= kPanicMarkerOffset) return false;
  auto rec = parse_slot_header(content.substr(kPanicMarkerOffset, kPanicMarkerSize), 64);
  return rec && rec->sequence == epoch && rec->payload == session;
}

FolderJournal::FolderJournal(std::string folder, platform::UniqueFd owner,
                             std::shared_ptr<DiagnosticsShared> shared)
    : folder_(std::move(folder)), owner_(std::move(owner)), shared_(std::move(shared)) {}

FolderJournal::~FolderJournal() { release_owner(); }

// Giving up the descriptor gives up the flock, after which another process may take the folder.
void FolderJournal::release_owner() { owner_.reset(); }

Status FolderJournal::place_event(Ring ring, std::vector<Event>& events, const Event& event) {
  return to_status(write_pool_event(folder_, slots_, ring, events, event, shared_->dropped));
}

// Replaces the ring file by writing the kept events from slot 0 upwards: seqs 12, 15 and 19 land
// in slots 0, 1 and 2. The index entries go only once the file is gone, and each comes back only
// after its slot is written, so after a failure midway the index names just the slots that were
// written.
Status FolderJournal::rewrite_ring(Ring ring, const std::vector<Event>& kept) {
  if (auto s = remove_journal_file(folder_, ring_pool(ring)); !s) return to_status(s);
  std::erase_if(slots_, [&](const auto& entry) { return entry.first.first == ring; });
  for (size_t slot = 0; slot < kept.size() && slot < kRingSlots; ++slot) {
    if (auto s = write_event_slot(folder_, ring, slot, kept[slot]); !s) return to_status(s);
    slots_[{ring, kept[slot].seq}] = slot;
  }
  return {};
}

Status FolderJournal::remove_file(std::string_view name) {
  return to_status(remove_journal_file(folder_, pool_or_die(name)));
}

Status FolderJournal::sync_if_present(std::string_view name) {
  const Pool pool = pool_or_die(name);
  struct stat st {};
  // A missing file has nothing to sync and counts as success. Other lstat errors fall through,
  // leaving sync_file to report the outcome.
  if (::lstat(entry_path(folder_, name).c_str(), &st) != 0 && errno == ENOENT) return {};
  return to_status(sync_file(folder_, pool));
}

Status FolderJournal::write_metadata(Metadata& metadata) {
  // The counters are read from the shared state at the moment of writing, not from the metadata
  // passed in; the next open adds the stored totals to its own.
  return to_status(store_metadata(folder_, metadata, metadata_sequence_,
                                  wall_ms_u64(shared_->clock), shared_->dropped.load(),
                                  shared_->invalid.load()));
}

Result<uint64_t> FolderJournal::folder_total_bytes() {
  auto total = dir_total_bytes(folder_);
  if (!total) return fail(describe(total.error()));
  return *total;
}

uint64_t FolderJournal::file_size(std::string_view name) {
  return journal_file_size(folder_, pool_or_die(name));
}

std::optional<uint64_t> FolderJournal::incident_at() const {
  if (!incident_) return std::nullopt;
  return incident_->at;
}

std::string FolderJournal::incident_kind() const { return incident_ ? incident_->kind : ""; }

// The pointer borrows from the held incident and is valid only until that is replaced or
// forgotten.
const std::vector<Event>* FolderJournal::incident_events() const {
  return incident_ ? &incident_->events : nullptr;
}

Result<PreparedSnapshot, DiagnosticsError> FolderJournal::prepare_snapshot(
    JournalWriter& writer, const Selection& selection) {
  if (snapshot_) return make_err(DiagnosticsError::SnapshotExists);
  // The inputs are pointers into the writer's rings, its metadata and the held incident, so none
  // of them may change until build_snapshot returns.
  SnapshotInputs in;
  in.normal = &writer.normal;
  in.failure = &writer.failure;
  in.incident = incident_ ? &*incident_ : nullptr;
  in.enabled = writer.metadata.enabled;
  in.versions = &writer.metadata.versions;
  in.now_ms = wall_ms_u64(shared_->clock);
  in.dropped = shared_->dropped.load();
  auto built = build_snapshot(selection, in, shared_->clock);
  if (!built) return make_err(built.error());
  // Written before it is remembered: if the write fails, snapshot_ stays empty and a later prepare
  // is not refused with SnapshotExists.
  if (auto w = write_snapshot_blob(writer, built->record); !w) return make_err(w.error());
  // Copied here and moved on the next line; in the other order the held snapshot would be left
  // with moved-from content.
  snapshot_ = built->prepared;
  return std::move(built->prepared);
}

Result<void, DiagnosticsError> write_snapshot_blob(JournalWriter& writer, std::string_view record) {
  // dynamic_cast of a null pointer gives null, so a writer without storage takes the same failure
  // path as a failed write.
  auto* journal = dynamic_cast<FolderJournal*>(writer.storage.get());
  if (journal == nullptr ||
      !write_blob(journal->folder(), Pool::Snapshot, record, wall_ms_u64(writer.clock))) {
    fail_write(writer);
    return make_err(DiagnosticsError::Degraded);
  }
  return {};
}

}  // namespace harbrine::diagnostics

namespace harbrine {

using namespace diagnostics;  // NOLINT: the open is the storage half's entry point

JournalWriter open_diagnostics_journal(const std::filesystem::path& folder_path,
                                       std::string_view version,
                                       const std::shared_ptr<DiagnosticsShared>& shared) {
  JournalWriter w(shared);
  const Clock& clock = shared->clock;
  // Set before anything can fail, so even a writer returned early has complete metadata.
  w.metadata = default_metadata(std::string(version), wall_ms_u64(clock));
  const std::string folder = folder_path.string();

  auto owner = take_folder(folder);
  if (!owner) {
    // The error is itself the health word, "disk" or "ownership". Storage stays null on this path,
    // which store_event and prune_journal report as a failure.
    w.health = owner.error();
    shared->halted.store(true);
    return w;
  }
  auto journal_ptr = std::make_unique<FolderJournal>(folder, std::move(owner).value(), shared);
  // Stays valid when w is moved out, because the journal lives on the heap and only the pointer to
  // it moves.
  FolderJournal& journal = *journal_ptr;
  w.storage = std::move(journal_ptr);
  // Every failure from here on keeps the folder (and its lock) and halts.
  auto halt = [&]() -> JournalWriter& {
    fail_write(w);
    return w;
  };

  // 5 to 7: the previous metadata.
  auto content = read_journal_file(folder, Pool::Metadata);
  // halt returns w by reference, so without std::move the return would copy the writer.
  if (!content) return std::move(halt());
  std::optional<Metadata> previous;
  if (!content->empty()) {
    auto chosen = choose_metadata_record(*content);
    // The record sequence goes on from the chosen record even if its metadata then proves
    // unusable.
    journal.metadata_sequence() = chosen ? chosen->sequence : 0;
    if (chosen && metadata_usable(chosen->metadata)) {
      previous = std::move(chosen->metadata);
    } else {
      // Without a usable record the ring, incident and snapshot files are removed too, so the
      // later steps start from nothing and the default metadata stays in force.
      for (const Pool p : {Pool::Normal, Pool::Failure, Pool::Incident, Pool::Snapshot,
                           Pool::Metadata, Pool::Staging}) {
        if (!remove_journal_file(folder, p)) return std::move(halt());
      }
    }
  }
  if (previous) {
    // Added to what recorders counted while the open ran, not overwritten.
    saturating_add(shared->dropped, previous->dropped);
    saturating_add(shared->invalid, previous->invalid);
  }

  // 8 and 9: the rings, repairing damaged slots.
  uint64_t max_last_seq = 0;
  for (const Ring ring : {Ring::Normal, Ring::Failure}) {
    auto bytes = read_journal_file(folder, ring_pool(ring));
    if (!bytes) return std::move(halt());
    std::vector<Event>& list = w.ring(ring);
    // Only whole slots are read: a file of two and a half slots yields slots 0 and 1, and the tail
    // is ignored.
    for (size_t s = 0; (s + 1) * kSlotSize <= bytes->size(); ++s) {
      const std::string_view slot = std::string_view(*bytes).substr(s * kSlotSize, kSlotSize);
      if (auto e = parse_ring_slot(slot)) {
        journal.slots()[{ring, e->seq}] = s;
        // Taken from last_seq, not seq: an event with seq 40 and last_seq 47 has used up the
        // numbers to 47, and the counter must not hand them out again.
        max_last_seq = std::max(max_last_seq, e->last_seq);
        list.push_back(std::move(*e));
      } else if (!slot_is_blank(slot)) {
        // The whole slot, not just its header: a slot left with a zero header
        // but stale bytes behind it would read as damaged again at every
        // later open and be counted once more each time.
        if (!write_at(folder, ring_pool(ring), s * kSlotSize, std::string(kSlotSize, '\0'))) {
          return std::move(halt());
        }
        saturating_add(shared->dropped);
      }
    }
    // The file gives slot order, which need not be age order. store_event walks the normal ring
    // from the back to find the newest events, so the list must ascend by seq.
    std::stable_sort(list.begin(), list.end(),
                     [](const Event& a, const Event& b) { return a.seq < b.seq; });
  }
  shared->sequence.store(max_last_seq);

  // 10 to 13: the incident and the snapshot.
  auto inc_blob = read_blob(folder, Pool::Incident);
  // Two levels of result: a failed read halts the open, while an empty inner value only means
  // there is no blob to restore.
  if (!inc_blob) return std::move(halt());
  if (*inc_blob) {
    auto inc = parse_incident((*inc_blob)->payload);
    if (inc && validate_incident(*inc)) journal.incident() = std::move(*inc);
  }
  auto inc_bytes = read_journal_file(folder, Pool::Incident);
  if (!inc_bytes) return std::move(halt());
  // Bytes on disk without an accepted incident mark it incomplete. The file is kept, unlike a
  // snapshot that cannot be parsed, which is removed below.
  journal.set_incident_incomplete(!inc_bytes->empty() && !journal.incident());
  auto snap_blob = read_blob(folder, Pool::Snapshot);
  if (!snap_blob) return std::move(halt());
  if (*snap_blob) journal.held_snapshot() = parse_frozen((*snap_blob)->payload);
  if (!journal.held_snapshot() && !remove_journal_file(folder, Pool::Snapshot)) {
    return std::move(halt());
  }
  if (!remove_journal_file(folder, Pool::Staging)) return std::move(halt());

  // 14 and 15: take over, and freeze an unclean end.
  bool froze = false;
  if (previous) {
    w.metadata.enabled = previous->enabled;
    w.metadata.interval = previous->interval;
    w.metadata.versions = previous->versions;
    w.metadata.last_paused_at = previous->last_paused_at;
    w.metadata.last_resumed_at = previous->last_resumed_at;
    w.metadata.last_cleared_at = previous->last_cleared_at;
    shared->enabled.store(previous->enabled);
    // An enabled session stores active as true when it starts, so finding it still set means no
    // later write marked that session as ended.
    if (previous->active && previous->enabled) {
      const std::string_view kind =
          panic_marker_matches(*content, previous->epoch, previous->session) ? kKnownPanic
                                                                             : kUncleanExit;
      const uint64_t now = wall_ms_u64(clock);
      Incident inc = freeze_incident(kind, previous->session, previous->versions, w.normal,
                                     w.failure, now, shared->sequence, shared->dropped);
      // The old incident is given up before the write, so if that fails the halted writer reports
      // an incomplete incident rather than the previous one.
      journal.incident().reset();
      journal.set_incident_incomplete(true);
      if (!write_blob(folder, Pool::Incident, incident_json(inc), now)) return std::move(halt());
      journal.incident() = std::move(inc);
      journal.set_incident_incomplete(false);
      froze = true;
    }
  }

  // 16, 17, 19: the new session, written before the rings go, so that a
  // crash in between cannot freeze the ended session a second time.
  w.metadata.session = shared->session;
  w.metadata.active = w.metadata.enabled;
  while (w.metadata.versions.size() > 7) w.metadata.versions.erase(w.metadata.versions.begin());
  // The loop above leaves at most seven entries, so there are at most eight with this one: nine
  // stored versions first lose two, then gain the current.
  w.metadata.versions[shared->session] = std::string(version);
  if (!journal.write_metadata(w.metadata)) return std::move(halt());

  if (froze) {
    // Files, lists and slot index are cleared together; an index kept alone would point at slots
    // in files that are gone.
    if (!remove_journal_file(folder, Pool::Normal) || !remove_journal_file(folder, Pool::Failure)) {
      return std::move(halt());
    }
    w.normal.clear();
    w.failure.clear();
    journal.forget_slots();
  }

  // 18 and 20: prune, then announce the session.
  if (!prune_journal(w)) return std::move(halt());
  if (w.metadata.enabled) {
    Event started(EventKind::AppSessionStarted, {Scope::app()});
    started.with_outcome(Outcome::Observed).fact("platform", kPlatformFact);
    started.session = shared->session;
    // Raised before it is read, so the announcement gets a number above those restored from the
    // rings.
    saturating_add(shared->sequence);
    started.seq = shared->sequence.load();
    started.last_seq = started.seq;
    started.at = wall_ms_u64(clock);
    started.last_at = started.at;
    if (!store_event(w, started)) return std::move(halt());
  }
  return w;
}

}  // namespace harbrine
