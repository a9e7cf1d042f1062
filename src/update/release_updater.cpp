/*
 * Runs the check, download and install steps of an update through an UpdateFacility and reports
 * the results to the Updater base. A check stores the facility beside the release it found inside
 * the UpdateCandidate, and the later download and install take both from there. Blocking work goes
 * to the process manager's pool when there is one and otherwise runs on the calling thread, so the
 * tasks must be started without mutex_ held. A successful install leads on to relaunch, which
 * stops the processes and hands over to the installed executable.
 */
#include "update/release_updater.h"

#include <asio/post.hpp>
#include <limits>

#include "diagnostics/recorder.h"
#include "runtime/process_manager.h"
#include "runtime/stop.h"
#include "shell/app_handle.h"
#include "update/relaunch.h"

namespace harbrine {

namespace {

// What a check found: the release and the facility that found it, which
// also downloads and installs it.
struct FoundRelease {
  std::shared_ptr<UpdateFacility> facility;
  ReleaseInfo release;
};

// The cast checks nothing at run time, so the candidate must come from check_update_task below or
// carry a null release. Null passes through, and the callers test for it before they use the
// facility.
const FoundRelease* found_release(const UpdateCandidate& candidate) {
  return static_cast<const FoundRelease*>(candidate.release.get());
}

// The facility's calls block: on the runtime's blocking pool, answered on
// its executor. Without a process manager (never in the application) both
// run here.
template <class Work, class Then>
void off_the_workers(const AppHandle& app, Work work, Then then) {
  if (auto manager = app.try_state<ProcessManager>()) {
    run_blocking(*manager, std::move(work), std::move(then));
  } else {
    then(work());
  }
}

constexpr std::chrono::milliseconds kJournalShutdownDeadline{250};

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

ReleaseUpdater::ReleaseUpdater(FacilityFactory factory) : factory_(std::move(factory)) {}

void ReleaseUpdater::check_update_task(std::shared_ptr<AppHandle> app, Operation op,
                                       UpdateCheckOrigin origin) {
  op.record(Outcome::Accepted);
  off_the_workers(
      *app,
      [factory = factory_]() -> Result<std::optional<UpdateCandidate>> {
        if (!factory) return fail("no update facility");
        auto facility = factory();
        if (!facility) return fail(facility.error());
        auto found = facility.value()->check();
        if (!found) return fail(found.error());
        if (!found.value()) return std::optional<UpdateCandidate>();
        // The facility moves into the record, and the candidate shares ownership of that record.
        // The facility therefore lives as long as a copy of the candidate does, including the one
        // kept for a retry.
        auto record = std::make_shared<FoundRelease>(
            FoundRelease{std::move(facility).value(), std::move(*found.value())});
        std::string version = record->release.version;
        return std::optional<UpdateCandidate>(UpdateCandidate{std::move(version), record});
      },
      [this, app, op = std::move(op), origin](auto result) mutable {
        finish_check(*app, std::move(op), origin, std::move(result));
      });
}

void ReleaseUpdater::download_update_task(std::shared_ptr<AppHandle> app, UpdateCandidate candidate,
                                          Operation op, std::string attempt_id,
                                          std::string version) {
  op.fact("version", diagnostic_version(version));
  op.record(Outcome::Accepted);
  op.set_run(attempt_id);

  struct Download {
    uint64_t received = 0;
    bool known = false;
    uint8_t percent = 0;
    bool body_complete = false;
    std::optional<Operation> verify;
  };
  auto state = std::make_shared<Download>();
  off_the_workers(
      *app,
      [this, app, candidate, state, attempt_id, version]() -> Result<std::string> {
        const FoundRelease* found = found_release(candidate);
        if (!found || !found->facility) return fail("no update facility");
        auto progress = [&](uint64_t chunk, std::optional<uint64_t> total) {
          state->received = saturating_add(state->received, chunk);
          // A total of zero counts as unknown, which also keeps it out of the division below.
          const bool known = total && *total != 0;
          uint8_t percent = 0;
          if (known) {
            // Saturates instead of wrapping when multiplied by 100. With 100 of 400 bytes
            // received, scaled is 10000 and the percent 25; bytes beyond the total leave it at
            // 100.
            const uint64_t scaled = state->received > std::numeric_limits<uint64_t>::max() / 100
                                        ? std::numeric_limits<uint64_t>::max()
                                        : state->received * 100;
            percent = static_cast<uint8_t>(std::min<uint64_t>(scaled / *total, 100));
          }
          // Publishes when the shown value changes, not for every chunk. The initial state matches
          // the unknown percent that install_update has already published, so a download without a
          // length adds nothing here.
          if (known == state->known && percent == state->percent) return;
          state->known = known;
          state->percent = percent;
          std::lock_guard lock(mutex_);
          UpdateStatus downloading =
              UpdateStatus::in_attempt(UpdateKind::Downloading, attempt_id, version);
          if (known) downloading.percent = percent;
          publish_locked(*app, std::move(downloading));
        };
        auto body_complete = [&] {
          // A repeated call does nothing, so one verify operation is begun at most. The flag also
          // tells finish_download whether a failure belongs to verifying or to downloading.
          if (state->body_complete) return;
          state->body_complete = true;
          Operation verify = begin_updater_operation(*app, "verify");
          verify.set_run(attempt_id);
          verify.record(Outcome::Accepted);
          state->verify.emplace(std::move(verify));
          std::lock_guard lock(mutex_);
          publish_locked(*app,
                         UpdateStatus::in_attempt(UpdateKind::Verifying, attempt_id, version));
        };
        return found->facility->download(found->release, progress, body_complete);
      },
      [this, app, state, op = std::move(op), version](Result<std::string> bytes) mutable {
        // The download call covers the verifying phase too, so its result settles the verify
        // operation. There is none if the body was not completed.
        if (state->verify) state->verify->finish(bytes ? Outcome::Succeeded : Outcome::Failed);
        finish_download(*app, std::move(op), std::move(version), std::move(bytes),
                        state->body_complete);
      });
}

void ReleaseUpdater::install_update_task(std::shared_ptr<AppHandle> app, bool installed,
                                         std::string attempt_id, std::string bytes,
                                         UpdateCandidate candidate, std::string version) {
  auto task = [this, app, installed, attempt_id = std::move(attempt_id), bytes = std::move(bytes),
               candidate = std::move(candidate), version = std::move(version)]() mutable {
    Operation op = begin_updater_operation(*app, installed ? "relaunch" : "install");
    op.set_run(attempt_id);
    op.record(Outcome::Accepted);
    // With installed set the package is already in place, and just the restart is repeated.
    if (!installed) {
      const FoundRelease* found = found_release(candidate);
      // Starts as a failure, so a missing facility or empty bytes take the same path as a failed
      // install, which hands the bytes back for a retry.
      Status done = fail("install: no verified package");
      if (found && found->facility && !bytes.empty())
        done = found->facility->install(found->release, bytes);
      if (!done) {
        op.finish(Outcome::Failed);
        finish_install_failed(*app, std::move(attempt_id), std::move(version), std::move(bytes));
        return;
      }
    }
    op.finish(Outcome::Succeeded);
    // Sets installed_ before the relaunch is tried, so that a failed relaunch can be retried
    // without installing again.
    finish_install(*app, attempt_id, version);
    relaunch(app, std::move(attempt_id), std::move(version));
  };
  // Unpacking and the stop sweep block: the blocking pool's work.
  auto manager = app->try_state<ProcessManager>();
  if (manager && manager->blocking_pool()) {
    asio::post(*manager->blocking_pool(), std::move(task));
  } else {
    task();
  }
}

void ReleaseUpdater::relaunch(const std::shared_ptr<AppHandle>& app, std::string attempt_id,
                              std::string version) {
  Operation op = begin_updater_operation(*app, "relaunch");
  op.set_run(attempt_id);
  op.record(Outcome::Accepted);
  if (auto manager = app->try_state<ProcessManager>()) stop_all_processes(manager);
  // The start-up path, not /proc/self/exe: after the exchange that names
  // the old tree, which is gone.
  const StartupCommand& command = startup_command();
  auto target = relaunch_target(command.executable);
  if (!target) {
    op.finish(Outcome::Failed);
    finish_relaunch_failed(*app, std::move(attempt_id), std::move(version));
    return;
  }
  // Finished before the shutdown request below, so the outcome is recorded before the journal is
  // told to stop.
  op.finish(Outcome::Succeeded);
  // The journal writes what it holds and lets go of its owner lock; the
  // exit goes ahead without an answer after 250 ms.
  if (auto diagnostics = app->try_state<Diagnostics>())
    (void)request_diagnostics(*diagnostics, ShutdownCommand{}, kJournalShutdownDeadline);
  app->exit_into(std::move(target).value(), command.args);
}

}  // namespace harbrine
