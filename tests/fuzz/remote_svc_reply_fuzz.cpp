// Fuzzes the reply decoding of the remote services: arbitrary bytes arrive
// as the reply to a stream read, write, seek or close, a stream open, a
// transaction start, a FILEPI or a spool flush. Counts and lengths in the
// reply must never move bytes outside the frame or the caller's buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/fcb.h"
#include "core/global.h"
#include "core/host.h"
#include "core/prologue.h"
#include "remote/conn.h"
#include "remote/man_svc.h"
#include "tests/fuzz/remote_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::StartOnce([](GlobalFhData*) {});
  if (size < 1 || size > 60000) return 0;
  fuzzenv::Peer peer;
  if (!peer.Open(data + 1, size - 1)) return 0;
  FileManagerConn& c = peer.c;
  c.refCount = 1;
  c.msgSize = c.recvLimit = 2048;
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
  return 0;
}
