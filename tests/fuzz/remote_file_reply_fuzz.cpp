// Fuzzes the reply decoding of the file operations on a data manager:
// arbitrary bytes arrive as the reply to a text, ISI or AAM read, a file
// information request, a position request, a key count or an ISI prepare.
// Lengths and counts in the reply must never move bytes outside the frame,
// the caller's buffers or the information buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "api/va_internal.h"
#include "core/fcb.h"
#include "core/global.h"
#include "core/host.h"
#include "core/prologue.h"
#include "remote/conn.h"
#include "remote/man_file.h"
#include "remote/man_svc.h"
#include "tests/fuzz/remote_fuzz_env.h"

namespace {

uint32_t SameName(FCB*, const char* name, char* out, uint32_t, uint32_t, uint32_t) {
  strcpy(out, name);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzenv::StartOnce([](GlobalFhData* g) {
    g->remoteReader = RemoteReadLst;
    g->listPack5 = CompReadLst;
    g->listPack6 = CompWriteLst;
    g->dmNameXlat = SameName;
  });
  if (size < 2 || size > 60000) return 0;
  fuzzenv::Peer peer;
  if (!peer.Open(data + 2, size - 2)) return 0;
  FileManagerConn& c = peer.c;
  c.refCount = 1000;  // the prepare's logoff on a bad reply leaves it here
  c.msgSize = c.recvLimit = 2048;
  c.srvFlags = data[1] & 1 ? 0x4000 | 0x1000 : 0;
  FCB f{};
  f.conn = &c;
  f.descriptor = 9;
  f.recordLen = 20;
  char buf[40];
  zad::va::ReadList l;
  zad::va::BuildReadList(l, buf, sizeof buf);
  uint8_t pos[16];
  uint32_t n = 0;
  uint64_t p1 = 0, p2 = 0;
  FmanagerInfo rec;
  zad::FmiInit(&rec);
  strcpy(reinterpret_cast<char*>(rec.raw + zad::kFmiOffFile), "f.isi");
  switch (data[0] % 10) {
    case 0:
      FhManReadD(&f, l.list(), 0);
      break;
    case 1:
      FhManReadI(&f, l.list(), 0, 0, reinterpret_cast<const uint8_t*>("key"), 3);
      break;
    case 2:
      FhManReadKS(&f, l.list(), 0, 1);
      break;
    case 3:
      FhManReadA(&f, l.list(), 0, 0);
      break;
    case 4:
      FhManGetFileInfo(&f, 257 + data[1] % 130, &n);
      break;
    case 5:
      FhManFpositA(&f, pos, sizeof pos, &n);
      break;
    case 6:
      FhManFpositD(&f, 1, 2, &p1, &p2);
      break;
    case 7:
      FhManPositEofD(&f);
      break;
    case 8:
      FhManCountI(&f, 1, reinterpret_cast<const uint8_t*>("a"), 1, reinterpret_cast<const uint8_t*>("b"), &n);
      break;
    case 9:
      FhManPrepI(&c, &f, &rec, "f.dat", 0, 5);
      break;
  }
  OsFree(f.bufferAlloc);
  return 0;
}
