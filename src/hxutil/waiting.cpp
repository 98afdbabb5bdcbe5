#include "hxutil/waiting.h"

namespace hxutil {

namespace {
thread_local bool ioThread = false;
}  // namespace

bool onIoThread() { return ioThread; }

void setOnIoThread(bool on) { ioThread = on; }

}  // namespace hxutil
