#include "diagnostics/panic.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/fatal.h"
#include "diagnostics/recorder.h"
#include "diagnostics/records.h"
#include "diagnostics/storage.h"
#include "platform/fs.h"

namespace harbrine::diagnostics {

namespace {

// Everything the hook touches is prepared at install time: at the moment of
// a panic it copies a fixed image, patches two numbers and makes one pwrite,
// with no lock and no allocation.
struct PanicHookState {
  PanicSource source;
  FatalHook previous = nullptr;
  int fd = -1;
  size_t session_len = 0;
  char image[kPanicMarkerSize] = {};
  std::atomic<bool> written{false};
};

std::atomic<PanicHookState*> g_state{nullptr};  // set once; lives to the end of the process
std::atomic<bool> g_installing{false};

void diagnostics_panic_hook(std::string_view message) {
  PanicHookState* s = g_state.load();
  if (s != nullptr) {
    if (s->source.enabled->load() && !s->source.halted->load() && !s->written.exchange(true)) {
      char marker[kPanicMarkerSize];
      std::memcpy(marker, s->image, kPanicMarkerSize);
      put_u64_le(marker + 8, s->source.epoch->load());
      const uint64_t sum = record_checksum(std::string_view(marker, 16),
                                           std::string_view(marker + 24, s->session_len));
      put_u64_le(marker + 16, sum);
      // A failed write only means the next start says "unclean_exit".
      [[maybe_unused]] const ssize_t n =
          ::pwrite(s->fd, marker, kPanicMarkerSize, static_cast<off_t>(kPanicMarkerOffset));
    }
    if (s->previous != nullptr) s->previous(message);
  }
}

}  // namespace

std::string panic_marker_image(std::string_view session, uint64_t epoch) {
  std::string image = encode_slot_header(session, epoch);
  image.append(session);
  image.resize(kPanicMarkerSize, '\0');
  return image;
}

bool install_panic_marker(PanicSource source, const std::string& folder) {
  if (source.enabled == nullptr || source.halted == nullptr || source.epoch == nullptr) {
    return false;
  }
  if (g_installing.exchange(true)) return false;  // once per process
  const std::string path = folder + "/" + std::string(pool_name(Pool::Metadata));
  const int fd = platform::open_file(path.c_str(), O_WRONLY | O_NOFOLLOW);
  if (fd < 0) {
    g_installing.store(false);
    return false;
  }
  if (source.session.size() > 64) {
    ::close(fd);
    g_installing.store(false);
    return false;
  }
  auto* state = new PanicHookState();  // never freed: a panic may come at any time
  state->fd = fd;
  state->session_len = source.session.size();
  const std::string image = panic_marker_image(source.session, 0);
  std::memcpy(state->image, image.data(), kPanicMarkerSize);
  state->source = std::move(source);
  g_state.store(state);
  state->previous = install_fatal_hook(&diagnostics_panic_hook);
  return true;
}

}  // namespace harbrine::diagnostics

namespace harbrine {

bool install_panic_hook(const Diagnostics& diagnostics, const std::filesystem::path& folder) {
  const DiagnosticsReply reply = request_diagnostics(diagnostics, StatusCommand{}, kStatusDeadline);
  const auto* status = std::get_if<DiagnosticsStatus>(&reply);
  if (status == nullptr || !status->healthy) return false;
  const std::shared_ptr<DiagnosticsShared>& shared = diagnostics.shared_ptr();
  diagnostics::PanicSource source;
  source.keep = shared;
  source.enabled = &shared->enabled;
  source.halted = &shared->halted;
  source.epoch = &shared->epoch;
  source.session = shared->session;
  return diagnostics::install_panic_marker(std::move(source), folder.string());
}

}  // namespace harbrine
