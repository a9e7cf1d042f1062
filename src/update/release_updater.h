// The application's updater: the flow of Updater with its three tasks done
// by a self-updater facility. The facility's calls block, so each task hands
// them to the blocking pool of the ProcessManager's runtime; while idle the
// updater owns no thread and no timer.
#pragma once

#include <memory>

#include "update/facility.h"
#include "update/updater.h"

namespace harbrine {

class ReleaseUpdater : public Updater {
 public:
  explicit ReleaseUpdater(FacilityFactory factory);

 protected:
  void check_update_task(std::shared_ptr<AppHandle> app, Operation op,
                         UpdateCheckOrigin origin) override;
  void download_update_task(std::shared_ptr<AppHandle> app, UpdateCandidate candidate, Operation op,
                            std::string attempt_id, std::string version) override;
  void install_update_task(std::shared_ptr<AppHandle> app, bool installed, std::string attempt_id,
                           std::string bytes, UpdateCandidate candidate,
                           std::string version) override;

 private:
  // Stops every process, then starts the installed executable in place.
  void relaunch(const std::shared_ptr<AppHandle>& app, std::string attempt_id, std::string version);

  FacilityFactory factory_;
};

}  // namespace harbrine
