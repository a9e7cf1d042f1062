// The updater's touch points that the shell calls: a start-up check and the
// notice that the window went out of sight. Until the real updater exists,
// IdleUpdater keeps the status idle and does nothing.
#pragma once

#include <memory>
#include <string_view>

#include "core/result.h"

namespace harbrine {

class AppHandle;

enum class UpdateCheckOrigin { Startup, Manual };

class Updater {
 public:
  virtual ~Updater() = default;
  // Starts a check as a task; an error when it is refused ("An update is
  // already pending."), which the start-up check ignores.
  virtual Status start_update_check(const std::shared_ptr<AppHandle>& app,
                                    UpdateCheckOrigin origin) = 0;
  // The main window was hidden or lost the focus while not in view.
  virtual void note_window_hidden() = 0;
};

class IdleUpdater final : public Updater {
 public:
  Status start_update_check(const std::shared_ptr<AppHandle>&, UpdateCheckOrigin) override {
    return {};
  }
  void note_window_hidden() override {}
};

}  // namespace harbrine
