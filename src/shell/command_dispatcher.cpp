/*
 * Each reply carries one sink in a locked slot, and whichever of resolve, reject, reject_text or
 * the destructor comes first takes it out. The rest find it empty and do nothing. A moved-from
 * reply has no slot left, so it stays silent.
 */
#include "shell/command_dispatcher.h"

#include <mutex>

namespace harbrine {

struct CommandReply::Slot {
  std::mutex mutex;
  Sink sink;
};

CommandReply::CommandReply(Sink sink) : slot_(std::make_unique<Slot>()) {
  slot_->sink = std::move(sink);
}

CommandReply::CommandReply(CommandReply&&) noexcept = default;
CommandReply& CommandReply::operator=(CommandReply&&) noexcept = default;

CommandReply::~CommandReply() {
  if (slot_) reject_text("the command was dropped without an answer");
}

void CommandReply::answer(bool ok, std::string json_text) {
  if (!slot_) return;
  Sink sink;
  {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    // Taken under the lock, called after it: a sink may block or come back here.
    sink.swap(slot_->sink);
  }
  if (sink) sink(ok, std::move(json_text));
}

void CommandReply::resolve(std::string value_json) { answer(true, std::move(value_json)); }
void CommandReply::reject(std::string error_json) { answer(false, std::move(error_json)); }

void CommandReply::reject_text(std::string_view message) {
  std::string text;
  json::append_string(text, message);
  reject(std::move(text));
}

std::string command_not_found(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

}  // namespace harbrine
