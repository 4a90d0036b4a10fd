// What the data-manager fuzz targets share: a library started once for the
// whole run, and a connection whose peer has sent the fuzzer's bytes and
// closed its sending side.
#pragma once
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "core/global.h"
#include "core/prologue.h"
#include "remote/conn.h"

namespace fuzzenv {

inline uint32_t NoEvent(uint32_t) { return 0; }

// Starts the library the first time; install runs before the start-up (it
// sets callbacks the start-up may use or keep).
template <typename Install>
GlobalFhData* StartOnce(Install install) {
  // Kept for the whole run: the library holds pointers into them.
  static GlobalFhData* g = nullptr;
  if (g != nullptr) return g;
  static int32_t err;
  g = new GlobalFhData();
  auto* u = new UserData();
  g->errCell = &err;
  g->eventCheck = NoEvent;
  install(g);
  FhStartup(53, g, u);
  return g;
}

// A connection on one end of a socket pair whose other end has written the
// bytes and shut its writing side: false when none could be made.
struct Peer {
  FileManagerConn c{};
  int sv[2] = {-1, -1};
  bool Open(const uint8_t* bytes, size_t n) {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return false;
    if (!zad::remote::AllocConnBuffers(&c)) return false;
    c.sock = sv[0];
    c.oneSlice = 1;
    (void)!write(sv[1], bytes, n);
    shutdown(sv[1], SHUT_WR);  // the reply ends there; the client can still send
    return true;
  }
  ~Peer() {
    if (sv[0] >= 0) close(sv[0]);
    if (sv[1] >= 0) close(sv[1]);
    zad::remote::FreeConnBuffers(&c);
  }
};

}  // namespace fuzzenv
