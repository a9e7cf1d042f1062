/*
 * Keeps the state of the application's update and moves it through check, download, ready, install
 * and restart. The calls that start a step test the status under mutex_, publish the next one,
 * release the lock and then start a task; the task reports through a finish method, which takes
 * the lock again. The status, the pending candidate, the downloaded bytes and the attempt flags
 * are all guarded by that mutex. The tasks defined here fail at once, so a subclass has to
 * override them for real work. Status changes go out through publish_locked as numbered events.
 */
#include "update/updater.h"

#include <algorithm>

#include "diagnostics/recorder.h"
#include "runtime/process_manager.h"
#include "shell/app_handle.h"

namespace harbrine {

namespace {

constexpr std::string_view kUpdateState = "update-state";
constexpr std::string_view kAlreadyPending = "An update is already pending.";
constexpr std::string_view kNoLongerReady = "This update attempt is no longer ready.";
constexpr std::string_view kNoVerifiedUpdate = "No verified update is available.";

// Missing text becomes a JSON null, so the member itself is still present.
json::Value optional_text(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

// An enumeration word as a plain string or as the only key of an object.
template <class E, size_t N>
Result<E> read_word(const json::Value& value, const EnumWords<E, N>& words) {
  std::string expected;
  // Casts 0 to N - 1 to E, so the enumeration has to run from zero without gaps. Three words are
  // listed in the form "a, b or c".
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) expected += i + 1 == N ? " or " : ", ";
    expected += "`" + std::string(words.word(static_cast<E>(i))) + "`";
  }
  const std::string* word = nullptr;
  if (value.is_string()) {
    word = &value.as_string();
  } else if (value.is_object() && value.as_object().size() == 1) {
    // Just the key counts here; the value stored under it is ignored.
    word = &value.as_object().front().key;
  } else {
    return fail("invalid type: expected one of " + expected);
  }
  if (auto found = words.find(*word)) return *found;
  return fail("unknown variant `" + *word + "`, expected one of " + expected);
}

}  // namespace

Operation begin_updater_operation(const AppHandle& app, std::string_view stage) {
  // Stays empty when the application has no Diagnostics, and the operation is then begun without
  // one.
  std::optional<Diagnostics> diagnostics;
  if (auto d = app.try_state<Diagnostics>()) diagnostics = *d;
  Event event(EventKind::UpdaterOperation, {Scope::app()});
  event.fact("stage", std::string(stage));
  return Operation::begin(std::move(diagnostics), std::move(event));
}

// Only a short plain version goes into the journal.
std::string diagnostic_version(std::string_view version) {
  // Empty text passes as plain and is returned as it is; 65 characters, or "1.2 beta" with its
  // space, give "unknown".
  const bool plain =
      version.size() <= 64 && std::all_of(version.begin(), version.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.';
      });
  return plain ? std::string(version) : "unknown";
}

UpdateStatus UpdateStatus::of(UpdateKind kind) {
  UpdateStatus s;
  s.kind = kind;
  return s;
}

UpdateStatus UpdateStatus::in_attempt(UpdateKind kind, std::string attempt_id,
                                      std::string version) {
  UpdateStatus s = of(kind);
  s.attempt_id = std::move(attempt_id);
  s.version = std::move(version);
  return s;
}

UpdateStatus UpdateStatus::error(UpdateStage stage, std::optional<std::string> version,
                                 std::optional<std::string> attempt_id, RetryAction retry) {
  UpdateStatus s = of(UpdateKind::Error);
  s.stage = stage;
  s.version = std::move(version);
  s.attempt_id = std::move(attempt_id);
  s.retry = retry;
  return s;
}

json::Value serialize_update_status(const UpdateStatus& s, uint64_t revision) {
  json::Object o;
  o.push_back({"revision", json::Value(revision)});
  o.push_back({"kind", json::Value(kUpdateKindWords.word(s.kind))});
  // The members depend on the kind, so a reader has to look at "kind" first. A member that belongs
  // to the kind but has no value is written as null, not left out.
  switch (s.kind) {
    case UpdateKind::Idle:
    case UpdateKind::UpToDate:
      break;
    case UpdateKind::Checking:
      o.push_back({"origin", json::Value(kCheckOriginWords.word(s.origin))});
      break;
    case UpdateKind::Available:
      o.push_back({"version", optional_text(s.version)});
      break;
    case UpdateKind::Downloading:
    case UpdateKind::Verifying:
    case UpdateKind::Ready:
    case UpdateKind::Installing:
    case UpdateKind::Restarting:
      o.push_back({"attempt_id", optional_text(s.attempt_id)});
      o.push_back({"version", optional_text(s.version)});
      if (s.kind == UpdateKind::Downloading) {
        // Null stands for a length that is not known, which differs from 0 percent.
        o.push_back({"percent", s.percent ? json::Value(unsigned{*s.percent}) : json::Value()});
      } else if (s.kind == UpdateKind::Ready) {
        json::Array blockers;
        for (UpdateBlocker b : s.blocked_by) blockers.emplace_back(update_blocker_word(b));
        o.push_back({"manual_only", json::Value(s.manual_only)});
        o.push_back({"blocked_by", json::Value(std::move(blockers))});
      }
      break;
    case UpdateKind::Error:
      o.push_back({"stage", json::Value(kUpdateStageWords.word(s.stage))});
      o.push_back({"version", optional_text(s.version)});
      o.push_back({"attempt_id", optional_text(s.attempt_id)});
      o.push_back({"retry", json::Value(kRetryActionWords.word(s.retry))});
      break;
  }
  return json::Value(std::move(o));
}

Result<FinishMode> read_finish_mode(const json::Value& value) {
  return read_word(value, kFinishModeWords);
}

Result<UpdateBlocker> read_update_blocker(const json::Value& value) {
  return read_word(value, kUpdateBlockerWords);
}

json::Value Updater::update_state() const {
  // One lock covers both values, so the status and the revision belong together.
  return with_lock(mutex_, [&] { return serialize_update_status(status_, revision_); });
}

// The caller holds mutex_. Sending the event under the same lock keeps events in the order of
// their revisions. The revision stops at kMaxUpdateRevision and stays there.
void Updater::publish_locked(AppHandle& app, UpdateStatus status) {
  revision_ = std::min(revision_ + 1, kMaxUpdateRevision);
  status_ = std::move(status);
  (void)app.emit(kUpdateState, serialize_update_status(status_, revision_));
}

// With attempt_ at 3 this gives "update-3". The id is derived and not stored, so it changes as
// soon as install_update counts up.
std::string Updater::attempt_id_locked() const { return "update-" + std::to_string(attempt_); }

Status Updater::start_update_check(const std::shared_ptr<AppHandle>& app,
                                   UpdateCheckOrigin origin) {
  Operation op = begin_updater_operation(*app, "check");
  {
    std::lock_guard lock(mutex_);
    const UpdateKind k = status_.kind;
    // A pending candidate blocks a new check as well. After a failed check there is none, so
    // checking again works; after a failed download it is still there, and the way on is
    // install_update.
    if (k == UpdateKind::Checking || k == UpdateKind::Downloading || k == UpdateKind::Verifying ||
        k == UpdateKind::Installing || k == UpdateKind::Restarting || pending_update_) {
      op.finish(Outcome::Cancelled);
      return fail(std::string(kAlreadyPending));
    }
    UpdateStatus checking = UpdateStatus::of(UpdateKind::Checking);
    checking.origin = origin;
    publish_locked(*app, std::move(checking));
  }
  // Called after the lock is released, since the task may reach finish_check on this same thread,
  // and that locks mutex_ itself.
  check_update_task(app, std::move(op), origin);
  return {};
}

void Updater::check_update_task(std::shared_ptr<AppHandle> app, Operation op,
                                UpdateCheckOrigin origin) {
  op.record(Outcome::Accepted);
  finish_check(*app, std::move(op), origin, fail("no update facility"));
}

void Updater::finish_check(AppHandle& app, Operation op, UpdateCheckOrigin origin,
                           Result<std::optional<UpdateCandidate>> result) {
  std::lock_guard lock(mutex_);
  if (!result) {
    op.finish(Outcome::Failed);
    // A start-up check fails out of sight.
    publish_locked(app, origin == UpdateCheckOrigin::Startup
                            ? UpdateStatus::of(UpdateKind::Idle)
                            : UpdateStatus::error(UpdateStage::Check, std::nullopt, std::nullopt,
                                                  RetryAction::Check));
    return;
  }
  // The result has two layers: an error is a failed check, while an empty optional is a successful
  // check that found nothing to offer.
  if (!*result) {
    op.finish(Outcome::Succeeded);
    publish_locked(app, UpdateStatus::of(UpdateKind::UpToDate));
    return;
  }
  UpdateCandidate candidate = std::move(**result);
  op.fact("version", diagnostic_version(candidate.version));
  op.finish(Outcome::Succeeded);
  UpdateStatus available = UpdateStatus::of(UpdateKind::Available);
  available.version = candidate.version;
  pending_update_ = std::move(candidate);
  publish_locked(app, std::move(available));
}

Status Updater::install_update(const std::shared_ptr<AppHandle>& app) {
  Operation op = begin_updater_operation(*app, "download");
  UpdateCandidate candidate;
  std::string attempt_id;
  {
    std::lock_guard lock(mutex_);
    // An error reopens this path if it offers Download as its retry. A failed install offers
    // Finish and is refused here.
    const bool retry_download =
        status_.kind == UpdateKind::Error && status_.retry == RetryAction::Download;
    if (status_.kind != UpdateKind::Available && !retry_download) {
      op.finish(Outcome::Cancelled);
      return fail("Update download is not available.");
    }
    // Left unfinished: recorded as failed.
    if (!pending_update_) return fail("No update candidate is available.");
    // Copied and not moved, because a retry and finish_pending_update still need pending_update_
    // later.
    candidate = *pending_update_;
    // A new number makes the ids of earlier attempts stale, and the bytes and flags of the last
    // attempt are dropped with it.
    ++attempt_;
    downloaded_bytes_.reset();
    manual_only_ = auto_finish_used_ = installed_ = false;
    attempt_id = attempt_id_locked();
    // The percent stays unknown until the first progress with a length.
    publish_locked(
        *app, UpdateStatus::in_attempt(UpdateKind::Downloading, attempt_id, candidate.version));
  }
  std::string version = candidate.version;
  download_update_task(app, std::move(candidate), std::move(op), std::move(attempt_id),
                       std::move(version));
  return {};
}

void Updater::download_update_task(std::shared_ptr<AppHandle> app, UpdateCandidate, Operation op,
                                   std::string attempt_id, std::string version) {
  op.fact("version", diagnostic_version(version));
  op.record(Outcome::Accepted);
  op.set_run(std::move(attempt_id));
  finish_download(*app, std::move(op), std::move(version), fail("no update facility"), false);
}

void Updater::finish_download(AppHandle& app, Operation op, std::string version,
                              Result<std::string> bytes, bool body_complete) {
  op.finish(bytes ? Outcome::Succeeded : Outcome::Failed);
  std::lock_guard lock(mutex_);
  if (bytes) {
    downloaded_bytes_ = std::move(bytes).value();
    UpdateStatus ready = UpdateStatus::in_attempt(UpdateKind::Ready, attempt_id_locked(), version);
    // manual_only_ is already set here if the window was hidden during the download, and the Ready
    // status then carries that reason.
    if (manual_only_) ready.blocked_by = {UpdateBlocker::WindowHidden};
    ready.manual_only = manual_only_;
    publish_locked(app, std::move(ready));
    return;
  }
  // The stage follows body_complete: a failure after the whole body arrived is reported as Verify,
  // an earlier one as Download. Either way the retry is a new download under a new attempt id.
  downloaded_bytes_.reset();
  publish_locked(
      app, UpdateStatus::error(body_complete ? UpdateStage::Verify : UpdateStage::Download,
                               std::move(version), attempt_id_locked(), RetryAction::Download));
}

Status Updater::restart_for_update(const std::shared_ptr<AppHandle>& app) {
  // The lock is released again before finish_pending_update takes it. If the attempt changes in
  // between, the id no longer matches and the call is refused.
  const std::string attempt = with_lock(mutex_, [&] { return attempt_id_locked(); });
  return finish_pending_update(app, attempt, FinishMode::Manual, std::nullopt);
}

Status Updater::finish_pending_update(const std::shared_ptr<AppHandle>& app,
                                      std::string_view attempt_id, FinishMode mode,
                                      std::optional<UpdateBlocker> reason) {
  std::unique_lock lock(mutex_);
  Operation op = begin_updater_operation(*app, "finish");
  op.set_run(attempt_id_locked());
  auto refuse = [&](std::string_view text) {
    op.finish(Outcome::Cancelled);
    return fail(std::string(text));
  };
  const bool retry_finish =
      status_.kind == UpdateKind::Error && status_.retry == RetryAction::Finish;
  // The id has to name the current attempt: a request for "update-1" is refused once "update-2"
  // has begun. Besides Ready, an Error status passes if it offers Finish as its retry.
  if (attempt_id != attempt_id_locked() || (status_.kind != UpdateKind::Ready && !retry_finish)) {
    return refuse(kNoLongerReady);
  }
  // After an install that worked the bytes are gone, and installed_ alone lets the restart be
  // tried again.
  if (!downloaded_bytes_ && !installed_) return refuse(kNoVerifiedUpdate);
  if (mode == FinishMode::Automatic) {
    // An automatic finish is tried once per attempt. The flag is set before the later checks, so a
    // finish that they stop is not tried automatically again.
    if (manual_only_ || auto_finish_used_) {
      return refuse("Restart to update requires an explicit click.");
    }
    auto_finish_used_ = true;
  }
  // Left unfinished: recorded as failed.
  if (!pending_update_) return fail(std::string(kNoVerifiedUpdate));
  const std::string version = pending_update_->version;

  if (mode == FinishMode::Defer) {
    const UpdateBlocker why = reason.value_or(UpdateBlocker::StateUnavailable);
    // Relies on the order of UpdateBlocker: values before Editing are not accepted as a reason to
    // defer. The test comes before the flags change, so a refused deferral leaves them as they
    // were.
    if (why < UpdateBlocker::Editing) return refuse("Invalid update deferral.");
    manual_only_ = auto_finish_used_ = true;
    op.record(Outcome::Accepted);
    op.finish(Outcome::Cancelled);
    UpdateStatus ready = UpdateStatus::in_attempt(UpdateKind::Ready, attempt_id_locked(), version);
    ready.blocked_by = {why};
    ready.manual_only = true;
    publish_locked(*app, std::move(ready));
    return {};
  }

  auto manager = app->try_state<ProcessManager>();
  if (!manager) return refuse("the process manager is not available");
  // An empty list lets the install go ahead with the finalization begun; finish_install_failed and
  // finish_relaunch_failed end it if a later step fails.
  auto blockers = manager->admission().begin_update_finalization(
      mode == FinishMode::Automatic ? FinalizationMode::Automatic : FinalizationMode::Manual,
      *manager, *app);
  if (!blockers) return fail(blockers.error());  // left unfinished: failed
  if (blockers->empty()) {
    // Moved out so that a large package is not held twice; the text is empty when just the restart
    // is repeated. The reset is needed because a moved-from string would leave the optional
    // filled. finish_install_failed puts the bytes back.
    std::string bytes = downloaded_bytes_ ? std::move(*downloaded_bytes_) : std::string();
    downloaded_bytes_.reset();
    op.record(Outcome::Accepted);
    op.finish(Outcome::Succeeded);
    publish_locked(
        *app, UpdateStatus::in_attempt(UpdateKind::Installing, std::string(attempt_id), version));
    UpdateCandidate candidate = *pending_update_;
    const bool installed = installed_;
    // The task can run on this same thread, and the finish methods it calls lock mutex_, so the
    // lock has to be released by then. What the task needs has been copied or moved out above.
    lock.unlock();
    install_update_task(app, installed, std::string(attempt_id), std::move(bytes),
                        std::move(candidate), version);
    return {};
  }
  manual_only_ = true;
  op.record(Outcome::Accepted);
  op.finish(Outcome::Cancelled);
  const auto& list = *blockers;
  // ConfigSave outranks the other blockers: it is published as an error with Finish as the retry,
  // and the rest of the list is not reported.
  if (std::find(list.begin(), list.end(), UpdateBlocker::ConfigSave) != list.end()) {
    publish_locked(*app, UpdateStatus::error(UpdateStage::ConfigSave, version,
                                             std::string(attempt_id), RetryAction::Finish));
  } else {
    UpdateStatus ready = UpdateStatus::in_attempt(UpdateKind::Ready, attempt_id_locked(), version);
    ready.blocked_by = list;
    ready.manual_only = true;
    publish_locked(*app, std::move(ready));
  }
  return {};
}

void Updater::install_update_task(std::shared_ptr<AppHandle> app, bool, std::string attempt_id,
                                  std::string bytes, UpdateCandidate, std::string version) {
  Operation op = begin_updater_operation(*app, "install");
  op.set_run(attempt_id);
  op.record(Outcome::Accepted);
  op.finish(Outcome::Failed);
  finish_install_failed(*app, std::move(attempt_id), std::move(version), std::move(bytes));
}

void Updater::finish_install_failed(AppHandle& app, std::string attempt_id, std::string version,
                                    std::string bytes) {
  // Ends the finalization before the error is published, so a retry prompted by that error can
  // begin a new one.
  if (auto manager = app.try_state<ProcessManager>()) {
    manager->admission().end_update_finalization();
    manager->clear_quitting_after_failed_install();
  }
  std::lock_guard lock(mutex_);
  // Handed back so that a retry can install without downloading again. With manual_only_ set, an
  // automatic finish is refused from now on.
  downloaded_bytes_ = std::move(bytes);
  manual_only_ = true;
  publish_locked(app, UpdateStatus::error(UpdateStage::Install, std::move(version),
                                          std::move(attempt_id), RetryAction::Finish));
}

void Updater::finish_install(AppHandle& app, std::string attempt_id, std::string version) {
  std::lock_guard lock(mutex_);
  // Stays set until install_update starts a new attempt, and lets finish_pending_update go on
  // without bytes.
  installed_ = true;
  publish_locked(app, UpdateStatus::in_attempt(UpdateKind::Restarting, std::move(attempt_id),
                                               std::move(version)));
}

void Updater::finish_relaunch_failed(AppHandle& app, std::string attempt_id, std::string version) {
  if (auto manager = app.try_state<ProcessManager>()) {
    manager->admission().end_update_finalization();
    manager->clear_quitting_after_failed_install();
  }
  std::lock_guard lock(mutex_);
  // installed_ is left set and no bytes are put back: the package is in place, so the retry
  // repeats the restart alone.
  manual_only_ = true;
  publish_locked(app, UpdateStatus::error(UpdateStage::Restart, std::move(version),
                                          std::move(attempt_id), RetryAction::Finish));
}

void Updater::note_window_hidden(AppHandle& app) {
  std::lock_guard lock(mutex_);
  const UpdateKind k = status_.kind;
  if (k != UpdateKind::Downloading && k != UpdateKind::Verifying && k != UpdateKind::Ready) return;
  // During a download the flags are just remembered, and finish_download turns manual_only_ into
  // the WindowHidden blocker. A Ready status is published anew at once, which replaces the
  // blockers it listed before.
  manual_only_ = auto_finish_used_ = true;
  if (k == UpdateKind::Ready && pending_update_) {
    UpdateStatus ready =
        UpdateStatus::in_attempt(UpdateKind::Ready, attempt_id_locked(), pending_update_->version);
    ready.blocked_by = {UpdateBlocker::WindowHidden};
    ready.manual_only = true;
    publish_locked(app, std::move(ready));
  }
}

}  // namespace harbrine
