// Opening the journal: each start of the application is one session. The
// open takes the folder and locks it through "owner", audits it, reloads
// what the previous process left, freezes an unclean end into an incident,
// and starts the new session. FolderJournal is the writer's backend over the
// folder from then on; it holds the lock until it goes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/incident.h"
#include "diagnostics/metadata.h"
#include "diagnostics/placement.h"
#include "diagnostics/recorder.h"
#include "diagnostics/requests.h"
#include "diagnostics/storage.h"
#include "diagnostics/writer.h"
#include "platform/unique_fd.h"

namespace harbrine::diagnostics {

inline constexpr char kPlatformFact[] = "other";  // Linux has no word of its own here

class FolderJournal final : public JournalBackend {
 public:
  // Takes the locked "owner" file.
  FolderJournal(std::string folder, platform::UniqueFd owner,
                std::shared_ptr<DiagnosticsShared> shared);
  ~FolderJournal() override;

  Status place_event(Ring ring, std::vector<Event>& events, const Event& event) override;
  Status rewrite_ring(Ring ring, const std::vector<Event>& kept) override;
  void forget_slots() override { slots_.clear(); }
  Status remove_file(std::string_view name) override;
  Status sync_if_present(std::string_view name) override;
  Status write_metadata(Metadata& metadata) override;
  Result<uint64_t> folder_total_bytes() override;
  uint64_t file_size(std::string_view name) override;
  std::optional<uint64_t> incident_at() const override;
  std::string incident_kind() const override;
  const std::vector<Event>* incident_events() const override;
  bool incident_incomplete() const override { return incident_incomplete_; }
  void forget_incident() override {
    incident_.reset();
    incident_incomplete_ = false;
  }
  const PreparedSnapshot* snapshot() const override { return snapshot_ ? &*snapshot_ : nullptr; }
  void forget_snapshot() override { snapshot_.reset(); }
  Result<PreparedSnapshot, DiagnosticsError> prepare_snapshot(JournalWriter& writer,
                                                              const Selection& selection) override;
  void release_owner() override;

  // What the open fills in, and tests look at.
  const std::string& folder() const { return folder_; }
  SlotIndex& slots() { return slots_; }
  uint64_t& metadata_sequence() { return metadata_sequence_; }
  std::optional<Incident>& incident() { return incident_; }
  void set_incident_incomplete(bool v) { incident_incomplete_ = v; }
  std::optional<PreparedSnapshot>& held_snapshot() { return snapshot_; }
  bool owner_held() const { return owner_.valid(); }

 private:
  std::string folder_;
  platform::UniqueFd owner_;
  std::shared_ptr<DiagnosticsShared> shared_;
  uint64_t metadata_sequence_ = 0;
  SlotIndex slots_;
  std::optional<Incident> incident_;
  bool incident_incomplete_ = false;
  std::optional<PreparedSnapshot> snapshot_;
};

// The panic marker at offset 61,440 of the metadata content matches the
// ended session: valid with a 64-byte limit, its sequence the session's
// epoch and its payload the session id.
bool panic_marker_matches(std::string_view metadata_content, uint64_t epoch,
                          std::string_view session);

// Stores a prepared snapshot's record; a failure halts the writer ("disk")
// and answers degraded.
Result<void, DiagnosticsError> write_snapshot_blob(JournalWriter& writer, std::string_view record);

}  // namespace harbrine::diagnostics
