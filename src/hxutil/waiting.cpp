#include "hxutil/waiting.h"

#include <atomic>

namespace hxutil {

namespace {
thread_local bool ioThread = false;
}  // namespace

bool onIoThread() { return ioThread; }

void setOnIoThread(bool on) { ioThread = on; }

namespace {
std::atomic<IoThreadTick> tickHook{nullptr};
}  // namespace

void setIoThreadTick(IoThreadTick tick) { tickHook.store(tick); }

void runIoThreadTick() {
  if (IoThreadTick tick = tickHook.load()) tick();
}

}  // namespace hxutil
