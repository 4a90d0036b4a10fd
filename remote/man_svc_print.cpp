// Print spool files on a data manager: the bytes are gathered in a 1024-byte
// spool buffer of the FCB and sent a buffer at a time.
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/global.h"
#include "core/host.h"
#include "core/print.h"
#include "remote/man_svc.h"
#include "remote/session.h"

namespace zad::remote {
namespace {
// Writes print spool files that live on a data manager. FhManSplOpen logs on, has the server open
// the file and ties the connection, the server's descriptor and a fresh buffer to the FCB.
// FhManSplPut then gathers bytes in that buffer, and FhManSplFlush sends them with the descriptor.
// FhManSplClose sends the rest and either frees everything or leaves the FCB ready for
// FhManOpenPfile to reopen. The connection reference taken at the open lasts until the final
// close.
constexpr uint32_t kOpSplOpen = 0x5080, kOpSplClose = 0x5081, kOpSplPut = 0x5082,
                   kOpSplReopen = 0x5083, kRepSplOpen = 0x5180;
constexpr uint16_t kSpoolSize = 1024;

// Gives back what a spool FCB holds and clears it.
void FreeSpoolFcb(FCB* f) {
  // The pointers have to be freed before the memset wipes them.
  OsFree(f->name);
  OsFree(f->bufferAlloc);
  memset(static_cast<void*>(f), 0, sizeof *f);
}
}  // namespace
}  // namespace zad::remote

using namespace zad;
using namespace zad::remote;

extern "C" {

// The FCB gets its new buffer, connection and descriptor only after the server has accepted the
// open, so the error returns before that keep its old buffer. On success the FCB owns the logon
// reference.
uint32_t FhManSplOpen(FCB* f, const FmanagerInfo* rec, uint8_t overwrite, uint16_t first,
                      uint16_t unbuffered, uint8_t noWait, uint8_t last) {
  GlobalFhData* g = pGlobalFhData;
  g->extErrorText[0] = 0;
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(const_cast<FmanagerInfo*>(rec), &err);
  if (c == nullptr) return err;
  char name[1024];
  // Without a translation hook the name goes out just as the record holds it.
  snprintf(name, sizeof name, "%s", FmiFileName(rec));
  uint32_t x = g->dmNameXlat ? g->dmNameXlat(f, FmiFileName(rec), name, 1, 1, 0) : 0;
  // The name must fit the request's name field.
  if (x == 0 && strnlen(name, sizeof name) >= kWireNameMax) x = kErrNameTooLong;
  if (x != 0) {
    LogoffFromFileManager(c);
    return x;
  }
  // Allocated before the request, so that a lack of memory shows up before the server has opened
  // anything.
  auto* spool = static_cast<uint8_t*>(OsMalloc(kSpoolSize));
  if (spool == nullptr) {
    LogoffFromFileManager(c);
    return kErrNoMemory;
  }
  const auto n = static_cast<uint32_t>(strlen(name));
  // The name starts at 23, so with its zero it ends the frame exactly: "LST" gives 27 bytes, with
  // the zero at 26.
  StartRequest(c, kOpSplOpen, 24 + n);
  Put32(c->msgBuf + kOffWord3, first);
  Put32(c->msgBuf + kOffWord4, unbuffered);
  c->msgBuf[20] = noWait;
  c->msgBuf[21] = last;
  c->msgBuf[22] = overwrite;
  memcpy(c->msgBuf + 23, name, n + 1);
  uint32_t r = DoSocketMsg(c, 0);
  // The descriptor is in word 3, which a reply under 16 bytes does not fully carry.
  if (r == 0 && (ReplyOp(c) != kRepSplOpen || ReplyLength(c) < 16)) r = kErrOs;
  if (r != 0) {
    OsFree(spool);
    LogoffFromFileManager(c);
    return r;
  }
  OsFree(f->bufferAlloc);
  f->bufferAlloc = spool;
  f->bufferCap = kSpoolSize;
  FcbSetKind(f, kKindPrint);
  f->conn = c;
  f->descriptor = static_cast<int32_t>(Get32(c->msgBuf + kOffWord3));
  f->validLen = 0;
  f->mode &= static_cast<uint8_t>(~kModeReopenable);
  return 0;
}

uint32_t FhManSplFlush(FCB* f) {
  FileManagerConn* c = f->conn;
  const uint16_t n = f->validLen;
  // The frame is at least 24 bytes long: 0, 1 or 2 data bytes give 24, 3 give 25, and a full
  // buffer gives 1046.
  StartRequest(c, kOpSplPut, n > 2 ? 22u + n : 24u);
  Put32(c->msgBuf + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(c->msgBuf + kOffWord4, n);
  if (n) memcpy(c->msgBuf + 20, f->bufferAlloc, n);
  // Emptied before the send, so the buffer takes new bytes even after a failure; the bytes of a
  // failed send are not sent again.
  f->validLen = 0;
  return DoSocketMsg(c, 0);
}

// A full buffer is sent when the next byte arrives, so byte 1025 triggers the first flush. That
// byte is stored even if the flush fails, and the failure is returned with it.
uint32_t FhManSplPut(FCB* f, uint8_t byte) {
  uint32_t r = 0;
  if (f->validLen >= kSpoolSize) r = FhManSplFlush(f);
  f->bufferAlloc[f->validLen++] = byte;
  return r;
}

// With closeByLogoff set nothing is sent from here, not even buffered bytes. Otherwise the buffer
// is flushed, and a keepOpenMode other than 0 or 2 keeps the FCB, its connection and its
// descriptor alive. Failures of these messages are not reported: the result is 0 on each path.
uint32_t FhManSplClose(FCB* f, uint8_t closeArgument) {
  UserData* u = pGlobalU;
  FileManagerConn* c = f->conn;
  const uint8_t mode = u->keepOpenMode;
  if (!u->closeByLogoff) {
    FhManSplFlush(f);
    if (mode != 0 && mode != 2) {
      // Kept open: the server holds the spool file for a later reopen.
      StartRequest(c, kOpSplClose, 20);
      Put32(c->msgBuf + kOffWord3, static_cast<uint32_t>(f->descriptor));
      c->msgBuf[16] = mode;
      c->msgBuf[17] = closeArgument;
      DoSocketMsg(c, 0);
      f->mode |= kModeReopenable;
      return 0;
    }
    f->conn = nullptr;
    StartRequest(c, kOpSplClose, 20);
    Put32(c->msgBuf + kOffWord3, static_cast<uint32_t>(f->descriptor));
    c->msgBuf[17] = closeArgument;
    DoSocketMsg(c, 0);
  }
  LogoffFromFileManager(c);
  FreeSpoolFcb(f);
  return 0;
}

uint32_t FhManOpenPfile(FCB* f, uint8_t arg) {
  FileManagerConn* c = f->conn;
  StartRequest(c, kOpSplReopen, 20);
  Put32(c->msgBuf + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(c->msgBuf + kOffWord4, arg);
  const uint32_t r = DoSocketMsg(c, 0);
  // Cleared on success only, so after a failed reopen the FCB still counts as reopenable.
  if (r == 0) f->mode &= static_cast<uint8_t>(~kModeReopenable);
  return r;
}

}  // extern "C"
