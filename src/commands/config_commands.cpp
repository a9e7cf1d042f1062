/*
 * Answers requests to read and save the configuration, and reads one extra member of the stored
 * file for a capture run. A save runs under an admission permit and the manager's operation gate,
 * commits against the epoch and revision the caller expected, publishes the change, and builds its
 * reply after both are released. The capture reply needs an environment flag and a configuration
 * whose project and service ids all carry the capture prefix.
 */
#include "commands/config_commands.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/config_owner.h"
#include "core/json.h"
#include "core/os_error.h"
#include "core/uuid.h"
#include "runtime/config_change.h"
#include "runtime/process_manager.h"
#include "shell/app_handle.h"

namespace harbrine {

namespace {

constexpr std::string_view kOwnerUnavailable = "Configuration owner unavailable.";

// The caller's write id is echoed unchanged beside the new revision and epoch, the pair a
// following save has to name as expected.
std::string save_reply(const ConfigSnapshot& snapshot, const std::string& ui_write_id) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  write_snapshot_config(w, snapshot);
  w.key("revision");
  w.string(snapshot.revision);
  w.key("store_epoch");
  w.string(snapshot.store_epoch);
  w.key("ui_write_id");
  w.string(ui_write_id);
  w.end_object();
  return out;
}

// A search from position 0 backwards can match only at the start, so "capture-a" passes and
// "my-capture-a" does not.
bool has_capture_prefix(const std::string& id) { return id.rfind("capture-", 0) == 0; }

}  // namespace

Result<std::string> load_config_command(AppHandle& app) {
  auto config = load_config_traced(app);
  if (!config) return fail(config.error());
  return serialize_app_config(*config);
}

Result<std::string> load_config_snapshot_command(AppHandle& app) {
  auto config = load_config_traced(app);
  if (!config) return fail(config.error());
  // Copied again: the traced read's copy may already be older.
  auto owner = app.try_state<ConfigOwner>();
  if (!owner) return fail(std::string(kOwnerUnavailable));
  return serialize_config_snapshot(config_snapshot(*owner));
}

Result<std::string> save_config_snapshot_command(AppHandle& app, SaveRequest request) {
  // Refused before a permit or lock is taken, so a malformed id changes neither the store nor the
  // recorded health.
  if (!parses_as_uuid(request.ui_write_id)) return fail("invalid-argument");
  auto owner = app.try_state<ConfigOwner>();
  auto manager = app.try_state<ProcessManager>();
  if (!owner || !manager) return fail(std::string(kOwnerUnavailable));

  // Lives outside the block, because the reply is built from it after the gate and the permit are
  // gone.
  std::optional<Result<ConfigSnapshot, CommitError>> outcome;
  {
    auto permit = manager->admission().admit(AdmissionKind::ConfigWrite);
    if (!permit) return fail(permit.error());
    // Declared after the permit: unlocked before the permit goes back.
    std::unique_lock<std::mutex> gate = manager->lock_operation_gate();
    Operation op = begin_config_operation(app, "save");
    op.record(Outcome::Accepted);

    AppConfig incoming = std::move(request.config);
    outcome = commit_config(*owner, ExpectedState{request.store_epoch, request.expected_revision},
                            /*recovery_check=*/false,
                            [&](AppConfig& config, Native&) -> std::optional<std::string> {
                              // The page never owns the menu-bar notice flag.
                              bool notice_sent = config.menu_bar_notice_sent;
                              // The flag is read before the whole document is overwritten and put
                              // back afterwards: with true stored and false in the page's copy,
                              // the commit keeps true.
                              config = incoming;
                              config.menu_bar_notice_sent = notice_sent;
                              return std::nullopt;
                            });
    const auto& result = *outcome;
    manager->admission().set_config_health(result.ok());
    if (result) {
      // Published while the gate is still held, so another save through this command cannot
      // announce its change in between.
      publish_config_change(app, *result, "ui", request.ui_write_id);
    } else if (result.error().code == CommitFailure::OutcomeUnknown) {
      // The new document is in place: publish what the owner now holds.
      publish_config_change(app, config_snapshot(*owner), "ui", request.ui_write_id);
    }
    op.finish(result ? Outcome::Succeeded : Outcome::Failed);
    finish_config_operation(std::move(op));
  }
  const auto& committed = *outcome;
  // An unknown outcome ends here too: the change has been published, yet the caller still gets the
  // error's message.
  if (!committed) return fail(committed.error().message);
  return save_reply(*committed, request.ui_write_id);
}

Result<std::optional<std::string>> site_capture_surface_command(AppHandle& app) {
  const char* flag = std::getenv("HARBRINE_SITE_CAPTURE");
  if (!flag || std::string_view(flag) != "1") return std::optional<std::string>{};
  auto config = owner_config_snapshot(app);
  if (!config) return fail(config.error());
  // A single id without the prefix answers null. With no projects and no services both loops pass
  // and the file is read.
  for (const Project& p : config->projects) {
    if (!has_capture_prefix(p.id)) return std::optional<std::string>{};
  }
  for (const Service& s : config->services) {
    if (!has_capture_prefix(s.id)) return std::optional<std::string>{};
  }
  auto owner = app.try_state<ConfigOwner>();
  if (!owner) return fail(std::string(kOwnerUnavailable));
  const std::filesystem::path& path = owner->path();
  std::error_code ec;
  // A missing file or a failed check answers null, while a file that exists but cannot be read is
  // an error.
  if (!std::filesystem::exists(path, ec) || ec) return std::optional<std::string>{};
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  // Inserting no characters also sets the stream's failure bit, so an empty file takes this path
  // as well.
  if (!(text << in.rdbuf())) return fail("cannot read config: " + last_os_error());
  auto parsed = json::parse(text.str(), 128);
  if (!parsed) return fail("cannot read site-capture surface: " + parsed.error().message);
  const json::Value* surface = parsed->find("site_capture_surface");
  if (!surface || !surface->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>{surface->as_string()};
}

}  // namespace harbrine
