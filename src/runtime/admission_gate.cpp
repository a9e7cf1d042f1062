/*
 * Counts running launches and configuration writes, and decides under the same mutex whether an
 * update may finish. admit raises a counter and hands out a permit; dropping that permit leads
 * through release_permit, which lowers the same counter. begin_update_finalization weighs the
 * counters, the reported configuration health and the probe's answers, and may set finalizing_.
 * From then on admit and lock_unless_finalizing fail until end_update_finalization clears the
 * flag.
 */
#include "runtime/admission_gate.h"

#include <algorithm>
#include <array>
#include <string>

#include "core/fatal.h"
#include "shell/app_handle.h"

namespace harbrine {

const std::vector<UpdateBlocker>& all_update_blockers() {
  // Built on the first call and shared afterwards. The cast relies on the enumerators running from
  // 0 without gaps, in step with the positions in kUpdateBlockerWords.
  static const std::vector<UpdateBlocker> all = [] {
    std::vector<UpdateBlocker> out;
    for (size_t i = 0; i < kUpdateBlockerWords.size(); ++i) {
      out.push_back(static_cast<UpdateBlocker>(i));
    }
    return out;
  }();
  return all;
}

// ---- AdmissionPermit ----

AdmissionPermit::AdmissionPermit(std::shared_ptr<AdmissionGate> gate, AdmissionKind kind)
    : gate_(std::move(gate)), kind_(kind) {}

// The kind is merely copied; the emptied gate_ is what keeps the moved-from permit from lowering a
// counter.
AdmissionPermit::AdmissionPermit(AdmissionPermit&& other) noexcept
    : gate_(std::move(other.gate_)), kind_(other.kind_) {}

AdmissionPermit& AdmissionPermit::operator=(AdmissionPermit&& other) noexcept {
  // Assigning a permit to itself would otherwise release it and leave it empty. The permit held so
  // far is given back before gate_ is overwritten, or its count would never fall.
  if (this != &other) {
    release();
    gate_ = std::move(other.gate_);
    kind_ = other.kind_;
  }
  return *this;
}

AdmissionPermit::~AdmissionPermit() { release(); }

void AdmissionPermit::release() {
  // Moving the reference out first makes the release happen once, whatever
  // the path that drops the permit.
  if (std::shared_ptr<AdmissionGate> gate = std::move(gate_)) gate->release_permit(kind_);
}

// ---- AdmissionGate ----

std::shared_ptr<AdmissionGate> AdmissionGate::create() {
  return std::make_shared<AdmissionGate>(Key{});
}

Result<AdmissionPermit> AdmissionGate::admit(AdmissionKind kind) {
  bool granted = with_lock(mutex_, [&] {
    if (finalizing_) return false;
    if (kind == AdmissionKind::Launch) {
      ++launches_in_flight_;
    } else {
      ++config_writes_in_flight_;
    }
    return true;
  });
  if (!granted) return fail(std::string(kFinalizationInProgress));
  // Built after the mutex is released, because a permit's destructor locks that mutex again and
  // std::mutex is not recursive. shared_from_this works since create puts the gate behind a
  // shared_ptr.
  return AdmissionPermit(shared_from_this(), kind);
}

void AdmissionGate::release_permit(AdmissionKind kind) {
  with_lock(mutex_, [&] {
    uint64_t& counter =
        kind == AdmissionKind::Launch ? launches_in_flight_ : config_writes_in_flight_;
    // The counters are unsigned: one more decrement at 0 would wrap to the largest value and look
    // like permits that are never returned.
    if (counter == 0) fatal("admission permit released twice");
    --counter;
  });
}

bool AdmissionGate::config_writes_settled() const {
  return with_lock(mutex_, [&] { return config_writes_in_flight_ == 0 && !config_unhealthy_; });
}

void AdmissionGate::set_config_health(bool healthy) {
  with_lock(mutex_, [&] { config_unhealthy_ = !healthy; });
}

Result<std::vector<UpdateBlocker>> AdmissionGate::begin_update_finalization(
    FinalizationMode mode, FinalizationProbe& probe, const AppHandle& app) {
  // The mutex is held from the first check to the decision, so no permit can
  // be granted between collecting the blockers and setting finalizing.
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    if (finalizing_) return fail(std::string(kFinalizationInProgress));
    std::vector<UpdateBlocker> blockers;
    if (probe.any_service_active()) blockers.push_back(UpdateBlocker::Services);
    // A pending recovery, an unfinished project start and a launch in flight all report
    // ProjectOperations, so the list may hold duplicates until the sort below.
    if (probe.any_recovery_pending()) blockers.push_back(UpdateBlocker::ProjectOperations);
    if (probe.any_action_running()) blockers.push_back(UpdateBlocker::Actions);
    if (probe.any_project_start_unfinished()) blockers.push_back(UpdateBlocker::ProjectOperations);
    if (probe.any_live_runner_session()) blockers.push_back(UpdateBlocker::Terminals);
    if (mode == FinalizationMode::Automatic) {
      // A window whose state cannot be read counts as hidden.
      std::optional<MainWindowState> window = app.main_window();
      bool shown = window && window->visible.value_or(false) && window->minimized.has_value() &&
                   !*window->minimized;
      if (!shown) blockers.push_back(UpdateBlocker::WindowHidden);
    }
    if (launches_in_flight_ > 0) blockers.push_back(UpdateBlocker::ProjectOperations);
    if (config_writes_in_flight_ > 0 || config_unhealthy_) {
      blockers.push_back(UpdateBlocker::ConfigSave);
    }
    // unique drops only neighbouring duplicates, so the sort must come first. A pending recovery,
    // a running action and a launch in flight give 3, 1, 3, which becomes 1, 3.
    std::sort(blockers.begin(), blockers.end());
    blockers.erase(std::unique(blockers.begin(), blockers.end()), blockers.end());

    bool config_save =
        std::find(blockers.begin(), blockers.end(), UpdateBlocker::ConfigSave) != blockers.end();
    // Has to precede the Manual test, which would otherwise start finalizing with a configuration
    // write still open or the store unhealthy.
    if (config_save) return blockers;
    if (mode == FinalizationMode::Manual || blockers.empty()) {
      finalizing_ = true;
      return std::vector<UpdateBlocker>{};
    }
    return blockers;
  } catch (...) {
    fatal("poisoned lock: an exception escaped the update finalization check");
  }
}

void AdmissionGate::end_update_finalization() {
  with_lock(mutex_, [&] { finalizing_ = false; });
}

bool AdmissionGate::finalizing() const {
  return with_lock(mutex_, [&] { return finalizing_; });
}

Result<std::unique_lock<std::mutex>> AdmissionGate::lock_unless_finalizing() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (finalizing_) return fail(std::string(kFinalizationInProgress));
  // Moving the lock into the result keeps the mutex held for the caller; on the refusal above, the
  // local lock frees it on return.
  return lock;
}

uint64_t AdmissionGate::launches_in_flight() const {
  return with_lock(mutex_, [&] { return launches_in_flight_; });
}

uint64_t AdmissionGate::config_writes_in_flight() const {
  return with_lock(mutex_, [&] { return config_writes_in_flight_; });
}

}  // namespace harbrine
