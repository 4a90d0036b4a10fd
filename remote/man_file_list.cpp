// File lists on a data manager: WRITE 0x5070, UPDATE 0x5071 and DELETE 0x5072
// carry the handles of the FCB and of the members that follow it.
#include <cerrno>
#include <cstring>

#include "core/errors.h"
#include "core/host.h"
#include "core/prologue.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/man_svc.h"

using namespace zad;
using namespace zad::remote;

namespace {

// The handles of the FCB and the members after it; false (ELOOP) when the
// list is longer than one request carries.
bool Handles(FCB* f, uint32_t* out, uint32_t* k) {
  uint32_t n = 0;
  for (FCB* m = f; m != nullptr; m = m->next) {
    if (n == kManListMax) {
      errno = ELOOP;
      SetErrCell(ELOOP);
      return false;
    }
    out[n++] = static_cast<uint32_t>(m->descriptor);
  }
  *k = n;
  return true;
}

}  // namespace

extern "C" {

uint16_t FhManWriteF(FCB* f, IoWord* list, uint8_t writeFlag) {
  uint32_t handles[kManListMax];
  uint32_t k = 0;
  if (!Handles(f, handles, &k)) return kErrFileList;
  const uint32_t listOff = 20 + 4 * k;
  if (!RequestRoom(f->conn, listOff + 64)) return kErrDmTransport;
  uint32_t n = 0;
  if (uint32_t r = PackWrite(f, list, listOff, listOff, writeFlag, &n)) return static_cast<uint16_t>(r);
  FileManagerConn* c = f->conn;
  SetFrame(c, writeFlag ? kOpListWrite : kOpListUpdate, 4 * (k + n + 5));
  uint8_t* b = c->msgBuf;
  Put32(b + kOffWord3, k);
  Put32(b + 16, n);
  for (uint32_t i = 0; i < k; ++i) Put32(b + 20 + 4 * i, handles[i]);
  Put32(b + listOff + 4 * n, 0);
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManDelF(FCB* f) {
  uint32_t handles[kManListMax];
  uint32_t k = 0;
  if (!Handles(f, handles, &k)) return kErrFileList;
  if (uint32_t r = Begin(f, kOpListDelete, 4 * (k + 4))) return static_cast<uint16_t>(r);
  uint8_t* b = f->conn->msgBuf;
  Put32(b + kOffWord3, k);
  for (uint32_t i = 0; i < k; ++i) Put32(b + 16 + 4 * i, handles[i]);
  return static_cast<uint16_t>(Trip(f));
}

}  // extern "C"
