// Whether the running code may wait. The HTTP server runs a request that
// changes nothing (GET, HEAD) first on the I/O thread that read it, where it
// must not wait for another request: code about to wait for a lock that
// another request may hold, a disk flush or a scan calls beforeWaiting(),
// which there throws WouldWait, and the server runs the handler again from
// the start on a handler thread. So a handler of such a request changes
// nothing and sends nothing before it may wait; what it holds is released
// as it unwinds. Not a std::exception: nothing on the way may catch it.
#pragma once

#include <cstddef>

namespace hxutil {

struct WouldWait {};

// True while the server runs a handler on an I/O thread.
bool onIoThread();
// Marks the calling thread's handler runs as on an I/O thread or not.
void setOnIoThread(bool on);

inline void beforeWaiting() {
  if (onIoThread()) throw WouldWait{};
}

// Room in the server's byte budget for what a handler is about to hold. A
// handler of a GET or HEAD about to read a large file for its reply calls
// reserveRoom(bytes) first: the bytes are charged until the reply has gone.
// Where the budget has none, reserveRoom throws NoRoomYet and the server
// runs the handler again from the start once there is room, holding no
// thread meanwhile (so, as for WouldWait, it may be called only before the
// handler has changed or sent anything); when the reply bound passes first,
// the client is answered 503. Elsewhere it does nothing.
struct NoRoomYet {
  size_t bytes;
};

class RoomReserver {
 public:
  virtual void reserve(size_t bytes) = 0;

 protected:
  ~RoomReserver() = default;
};

// Set by the server around a handler run on the calling thread; null after.
void setRoomReserver(RoomReserver* reserver);
// Whether a reservation would be charged (a server's GET or HEAD handler).
bool reservesRoom();
void reserveRoom(size_t bytes);

// Run on every I/O thread a few times a second, between requests: code that
// keeps something for the requests of one I/O thread lets go there of what
// went unused. At most one; set before serving.
using IoThreadTick = void (*)();
void setIoThreadTick(IoThreadTick tick);
void runIoThreadTick();

}  // namespace hxutil
