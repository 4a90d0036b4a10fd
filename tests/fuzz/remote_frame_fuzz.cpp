// Fuzzes the receiving side of the data-manager transport: arbitrary bytes
// arrive as a reply frame or as a raw data block, in clear or encrypted, and
// go through the length checks, decryption, decompression and the reply
// handling. Nothing may be read or written outside the connection's buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/global.h"
#include "core/prologue.h"
#include "remote/conn.h"

namespace {

uint32_t NoEvent(uint32_t) { return 0; }

void Start() {
  // Kept for the whole run: the library holds pointers into them.
  static GlobalFhData* g = new GlobalFhData();
  static UserData* u = new UserData();
  static int32_t err;
  static bool started = false;
  if (started) return;
  g->errCell = &err;
  g->eventCheck = NoEvent;
  g->crypt = BasicEncryption;
  FhStartup(53, g, u);
  LoadCryptKeys(nullptr);
  started = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Start();
  if (size < 1 || size > 60000) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  FileManagerConn c{};
  if (!zad::remote::AllocConnBuffers(&c)) return 0;
  c.sock = sv[0];
  c.oneSlice = 1;
  const uint8_t how = data[0];
  c.keys.mode = how & 1;
  BasicEncryption(reinterpret_cast<void*>(uintptr_t{0}), nullptr,
                  reinterpret_cast<void*>(uintptr_t{(how & 1) ? 2u : 0u}), &c.keys);
  c.srvFlags = how & 2 ? 1 : 0;
  (void)!write(sv[1], data + 1, size - 1);
  shutdown(sv[1], SHUT_WR);  // the reply ends there; the client can still send
  if (how & 4) {
    FhManRecvData(&c, (how & 8) ? c.dataCap + 4 : 64);
  } else {
    // The round trip's receiving half: a frame, size requests answered into
    // the closed socket, an error reply's texts.
    zad::remote::StartRequest(&c, 0x50FF, 12);
    const uint32_t r = DoSocketMsg(&c, (how & 8) ? 1 : 0);
    (void)r;
  }
  close(sv[0]);
  close(sv[1]);
  zad::remote::FreeConnBuffers(&c);
  return 0;
}
