// The accept task and the per-connection request path behind the socket
// (internal to the MCP service).
#pragma once

#include <asio/any_io_executor.hpp>
#include <memory>

namespace harbrine::mcp {

class McpService;
class ListenerTask;

// Starts accepting on `fd` (a bound, listening, non-blocking socket, now the
// task's). The task keeps only a weak reference to the service.
std::shared_ptr<ListenerTask> start_listener(const asio::any_io_executor& executor, int fd,
                                             std::weak_ptr<McpService> service);

// Ends the accept loop and closes the listening socket; connections already
// accepted go on. Never waits.
void abort_listener(const std::shared_ptr<ListenerTask>& task);

// False once the accept loop has ended (aborted, or an accept error).
bool listener_alive(const ListenerTask& task);

}  // namespace harbrine::mcp
