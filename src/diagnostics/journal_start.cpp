// The production entry of the journal, kept apart so that a program that
// only uses in-memory writers does not pull in the journal folder's code.
#include "diagnostics/recorder.h"
#include "diagnostics/writer.h"

namespace harbrine {

Diagnostics start_diagnostics(std::filesystem::path folder, std::string version,
                              const Clock* clock) {
  return start_diagnostics_with(
      [folder = std::move(folder),
       version = std::move(version)](const std::shared_ptr<DiagnosticsShared>& shared) {
        return open_diagnostics_journal(folder, version, shared);
      },
      clock);
}

}  // namespace harbrine
