#include "core/current.h"

#include <atomic>
#include <mutex>

#include "core/sender.h"

namespace qb {
namespace {

// The slots are never destroyed: tasks may still read them while the process
// ends, after static destructors would have run.
std::atomic<std::shared_ptr<const Config>>& ConfigSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Config>>();
  return *slot;
}

std::atomic<std::shared_ptr<const Sender>>& SenderSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const Sender>>();
  return *slot;
}

// Serialises whole reloads, so that a reload that read older settings can
// never publish after one that read newer settings. LoadConfig logs while it
// is held: this lock comes before the log buffer's lock, never after.
std::mutex& ReloadMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

}  // namespace

std::shared_ptr<const Config> currentConfig() {
  return ConfigSlot().load(std::memory_order_acquire);
}

std::shared_ptr<const Sender> currentSender() {
  return SenderSlot().load(std::memory_order_acquire);
}

void reloadConfig() {
  std::lock_guard lock(ReloadMutex());
  auto config = std::make_shared<const Config>(LoadConfig());
  ConfigSlot().store(config, std::memory_order_release);
  SenderSlot().store(NewSender(std::move(config)), std::memory_order_release);
}

}  // namespace qb
