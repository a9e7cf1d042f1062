// A real application session for the journal's crash tests: opens the
// journal folder given as argv[1] with the production open, installs the
// panic hook, records one service failure, waits for a Status reply (so the
// event is on disk) and prints "ready". Then, by argv[2]:
//   "hold":  waits until the test kills it with SIGKILL;
//   "panic": dies through fatal(), as a broken invariant would;
//   "clean": shuts the journal down and exits 0.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>
#include <variant>

#include "core/fatal.h"
#include "diagnostics/event.h"
#include "diagnostics/panic.h"
#include "diagnostics/recorder.h"
#include "diagnostics/requests.h"
#include "diagnostics/writer.h"

int main(int argc, char** argv) {
  using namespace harbrine;
  if (argc != 3) return 2;
  const std::string folder = argv[1];
  const std::string mode = argv[2];
  Diagnostics diagnostics =
      start_diagnostics_with([folder](const std::shared_ptr<DiagnosticsShared>& shared) {
        return open_diagnostics_journal(folder, "0.1.8", shared);
      });
  const bool hooked = install_panic_hook(diagnostics, folder);

  Event failed(EventKind::ServiceOperation, service_scopes("web", "api"));
  failed.with_severity(Severity::Error).with_outcome(Outcome::Failed).with_run("run-7");
  failed.fact("kind", "start").fact("ownership", "owned").fact("category", "spawn");
  record_event(diagnostics, failed);

  const DiagnosticsReply reply = request_diagnostics(diagnostics, StatusCommand{}, kStatusDeadline);
  const auto* status = std::get_if<DiagnosticsStatus>(&reply);
  std::cout << (status && status->healthy && hooked ? "ready " : "unhealthy ")
            << diagnostics.shared().session << std::endl;

  if (mode == "panic") fatal("journal child: broken invariant on purpose");
  if (mode == "clean") {
    request_diagnostics(diagnostics, ShutdownCommand{}, kShutdownDeadline);
    wait_for_writer_end(diagnostics, std::chrono::milliseconds(2000));
    return 0;
  }
  for (;;) ::pause();
}
