// The panic marker: when the program dies through fatal(), a hook in the
// fatal-hook chain leaves one 128-byte checksummed record at offset 61,440 of
// "metadata", so the next start can tell a panic from a kill. Fatal signals
// are not panics and leave no marker.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace harbrine::diagnostics {

// What the hook reads at the moment of a panic, without a lock. `keep`
// holds the owner of the three atomics alive for the life of the process.
struct PanicSource {
  std::shared_ptr<const void> keep;
  const std::atomic<bool>* enabled = nullptr;
  const std::atomic<bool>* halted = nullptr;
  const std::atomic<uint64_t>* epoch = nullptr;
  std::string session;
};

// The 128 marker bytes for `session` (at most 64 bytes) and `epoch`.
std::string panic_marker_image(std::string_view session, uint64_t epoch);

// Opens "metadata" in `folder` for writing (close-on-exec, not created) and
// installs the hook ahead of the one in force, which it always calls after.
// False, with nothing installed, when the file cannot be opened, the session
// id is longer than 64 bytes, or a hook was already installed.
bool install_panic_marker(PanicSource source, const std::string& folder);

}  // namespace harbrine::diagnostics

namespace harbrine {

class Diagnostics;

// Called once by setup right after the Diagnostics state is registered:
// asks the writer for its status (0.5 s) and installs the marker hook only
// when the journal reports healthy. True when the hook is installed.
bool install_panic_hook(const Diagnostics& diagnostics, const std::filesystem::path& folder);

}  // namespace harbrine
