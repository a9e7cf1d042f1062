// The seam between the page bridge and the application's commands: the
// bridge hands each checked `invoke` to a dispatcher with a reply that must
// be answered once. A reply dropped unanswered rejects the request, so the
// page's promise always settles.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "core/json.h"

namespace harbrine {

class CommandReply {
 public:
  // `sink(ok, json_text)`: the reply's value, or the error value unchanged.
  using Sink = std::function<void(bool ok, std::string json_text)>;
  explicit CommandReply(Sink sink);
  CommandReply(CommandReply&&) noexcept;
  CommandReply& operator=(CommandReply&&) noexcept;
  CommandReply(const CommandReply&) = delete;
  CommandReply& operator=(const CommandReply&) = delete;
  ~CommandReply();

  // Either may be called once, from any thread; later calls do nothing.
  void resolve(std::string value_json);
  void reject(std::string error_json);
  void reject_text(std::string_view message);  // the error as a JSON string

 private:
  void answer(bool ok, std::string json_text);
  struct Slot;
  std::unique_ptr<Slot> slot_;
};

// Command requests nest at most this deep, whether they come from the page
// bridge or from the headless request layer.
inline constexpr size_t kRequestArgsDepth = 128;

// Runs command `name` with its argument object. Called on the main thread;
// it must not block (long work goes to the runtime and answers later).
using CommandDispatcher =
    std::function<void(std::string name, json::Value args, CommandReply reply)>;

// The answer while no command surface is installed.
std::string command_not_found(std::string_view name);

}  // namespace harbrine
