/*
 * Keeps two per-thread settings, the I/O-thread flag and the room reserver. One process-wide tick
 * hook is read atomically, so it may be set on one thread and run on others.
 */
#include "hxutil/waiting.h"

#include <atomic>

namespace hxutil {

namespace {
thread_local bool ioThread = false;
thread_local RoomReserver* roomReserver = nullptr;
}  // namespace

bool onIoThread() { return ioThread; }

void setOnIoThread(bool on) { ioThread = on; }

void setRoomReserver(RoomReserver* reserver) { roomReserver = reserver; }

bool reservesRoom() { return roomReserver != nullptr; }

void reserveRoom(size_t bytes) {
  if (roomReserver != nullptr) roomReserver->reserve(bytes);
}

namespace {
std::atomic<IoThreadTick> tickHook{nullptr};
}  // namespace

void setIoThreadTick(IoThreadTick tick) { tickHook.store(tick); }

void runIoThreadTick() {
  if (IoThreadTick tick = tickHook.load()) tick();
}

}  // namespace hxutil
