// harbrine-mcp as a real child process with its standard input, output and
// error on pipes, and the JSON-RPC messages the tests send it. Shared by the
// bridge tests and the application's whole-program tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace harbrine::json {
// Shows a value as its canonical text in test failures.
void PrintTo(const Value& v, std::ostream* os);
}  // namespace harbrine::json

namespace harbrine::testing {

using namespace std::chrono_literals;

// Throws with `what` and the text of errno (a broken test environment).
[[noreturn]] void die_with_errno(const std::string& what);

// harbrine-mcp (or any program) with stdin, stdout and stderr on pipes.
class McpProcess {
 public:
  explicit McpProcess(std::vector<std::string> args, std::string program = "");
  ~McpProcess();  // kills and reaps it if still running
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  bool send(std::string_view bytes);           // false when the pipe is closed
  bool send_json(const json::Value& message);  // one line
  void close_stdin();
  void close_stdout();
  // One line of standard output without its newline, or nullopt on end of
  // output or after `limit`.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
  std::optional<json::Value> read_message(std::chrono::milliseconds limit = 5s);
  // Waits at most `limit` for the exit; the raw wait status.
  std::optional<int> wait(std::chrono::milliseconds limit = 5s);
  // Everything on standard error so far (after wait(), all of it).
  std::string err();
  pid_t pid() const { return pid_; }

 private:
  void drain_err(int timeout_ms);
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
  bool reaped_ = false;
  int status_ = 0;
};

std::string mcp_program();  // the built harbrine-mcp

// A request message; params omitted when null.
json::Value rpc_request(json::Value id, std::string_view method, json::Value params = {});
json::Value rpc_notification(std::string_view method, json::Value params = {});
json::Value initialize_params(std::string_view version = "2025-11-25");

// Builds an object from key/value pairs in the order given.
json::Value obj(std::initializer_list<std::pair<std::string, json::Value>> members);

}  // namespace harbrine::testing
