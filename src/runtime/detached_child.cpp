#include "runtime/detached_child.h"

#include <fcntl.h>

#include <asio/posix/stream_descriptor.hpp>
#include <memory>

#include "core/os_error.h"
#include "platform/unique_fd.h"

namespace harbrine {

Status spawn_detached(const asio::any_io_executor& executor, const ProcessSpec& spec) {
  platform::UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device.valid()) return fail(last_os_error());
  const int null_fd = null_device.get();
  Result<SpawnedChild> started = spawn_piped(spec, null_fd, null_fd, null_fd);
  if (!started) return fail(started.error());
  auto pidfd = std::make_shared<asio::posix::stream_descriptor>(executor, started->pidfd.release());
  pidfd->async_wait(asio::posix::stream_descriptor::wait_read, [pidfd](const std::error_code&) {
    reap(pidfd->native_handle());
    std::error_code ignored;
    pidfd->close(ignored);
  });
  return {};
}

}  // namespace harbrine
