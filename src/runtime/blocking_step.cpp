/*
 * Reports blocking steps to one process-wide hook, and announces the wait for the operation gate
 * before making it.
 */
#include "runtime/blocking_step.h"

#include <memory>
#include <utility>

#include "core/fatal.h"

namespace harbrine {
namespace {

std::mutex g_hook_mutex;
std::shared_ptr<const std::function<void(BlockingStep)>> g_hook;

}  // namespace

void enter_blocking_step(BlockingStep step) {
  // The hook is called outside the mutex, so it may block or replace itself; the copied shared_ptr
  // keeps it alive meanwhile.
  auto hook = with_lock(g_hook_mutex, [] { return g_hook; });
  if (hook) (*hook)(step);
}

void set_blocking_step_hook(std::function<void(BlockingStep)> hook) {
  auto shared =
      hook ? std::make_shared<const std::function<void(BlockingStep)>>(std::move(hook)) : nullptr;
  with_lock(g_hook_mutex, [&] { g_hook = std::move(shared); });
}

std::unique_lock<std::mutex> take_operation_gate(ProcessManager& manager) {
  enter_blocking_step(BlockingStep::OperationGate);
  return manager.lock_operation_gate();
}

}  // namespace harbrine
