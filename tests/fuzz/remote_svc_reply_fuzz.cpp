// Fuzzes the reply decoding of the remote services: arbitrary bytes arrive
// as the reply to a stream read, write, seek or close, a stream open, a
// transaction start, a FILEPI or a spool flush. Counts and lengths in the
// reply must never move bytes outside the frame or the caller's buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fcb.h"
#include "core/global.h"
#include "core/host.h"
#include "core/prologue.h"
#include "remote/conn.h"
#include "remote/man_svc.h"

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
  FhStartup(53, g, u);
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
  c.refCount = 1;
  c.msgSize = c.recvLimit = 2048;
  (void)!write(sv[1], data + 1, size - 1);
  shutdown(sv[1], SHUT_WR);
  zad::remote::RemoteStream* rs =
      static_cast<zad::remote::RemoteStream*>(OsMalloc(sizeof(zad::remote::RemoteStream)));
  StreamHandle h{};
  rs->conn = &c;
  rs->handle = 5;
  h.remote = rs;
  uint8_t buf[64];
  FCB f[3]{};
  for (FCB& x : f) {
    x.conn = &c;
    x.descriptor = 9;
  }
  f[0].transLink = &f[1];
  f[0].filepiLink = &f[1];
  FCB* last = nullptr;
  switch (data[0] % 6) {
    case 0:
      FhManIoRead(&h, buf, sizeof buf);
      break;
    case 1:
      FhManIoWrite(&h, "abc", 3);
      break;
    case 2:
      FhManIoLseek(&h, 10, 0);
      break;
    case 3:
      FhManTransStart(&f[0], &last);
      break;
    case 4:
      FhManFilepi(&f[0], &last, 1, 1);
      break;
    case 5: {
      f[2].bufferAlloc = buf;
      f[2].validLen = 10;
      FhManSplFlush(&f[2]);
      f[2].bufferAlloc = nullptr;
      break;
    }
  }
  OsFree(h.remote);
  close(sv[0]);
  close(sv[1]);
  zad::remote::FreeConnBuffers(&c);
  return 0;
}
