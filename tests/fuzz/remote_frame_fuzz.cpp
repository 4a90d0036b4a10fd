// Fuzzes the receiving side of the data-manager transport: arbitrary bytes
// arrive as a reply frame or as a raw data block, in clear or encrypted, and
// go through the length checks, decryption, decompression and the reply
// handling. Nothing may be read or written outside the connection's buffers.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/global.h"
#include "core/prologue.h"
#include "remote/conn.h"
#include "tests/fuzz/remote_fuzz_env.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::StartOnce([](GlobalFhData* g) { g->crypt = BasicEncryption; });
  static const bool keysLoaded = LoadCryptKeys(nullptr) == 0;
  (void)keysLoaded;
  if (size < 1 || size > 60000) return 0;
  fuzzenv::Peer peer;
  if (!peer.Open(data + 1, size - 1)) return 0;
  FileManagerConn& c = peer.c;
  const uint8_t how = data[0];
  c.keys.mode = how & 1;
  BasicEncryption(reinterpret_cast<void*>(uintptr_t{0}), nullptr,
                  reinterpret_cast<void*>(uintptr_t{(how & 1) ? 2u : 0u}), &c.keys);
  c.srvFlags = how & 2 ? 1 : 0;
  if (how & 4) {
    FhManRecvData(&c, (how & 8) ? c.dataCap + 4 : 64);
  } else {
    // The round trip's receiving half: a frame, size requests answered into
    // the closed socket, an error reply's texts.
    zad::remote::StartRequest(&c, 0x50FF, 12);
    const uint32_t r = DoSocketMsg(&c, (how & 8) ? 1 : 0);
    (void)r;
  }
  return 0;
}
