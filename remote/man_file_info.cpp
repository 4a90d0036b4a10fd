// Requests on one file of any kind: the end-of-record mode 0x5060, file
// information 0x5061 and its four replies, the record unlocks 0x5062 and
// 0x5063, setting file information 0x506C.
#include <cstring>

#include "core/errors.h"
#include "remote/man_file.h"
#include "remote/man_file_common.h"
#include "remote/man_svc.h"

using namespace zad;
using namespace zad::remote;

namespace {

constexpr uint32_t kSrvInfoCodes = 0x1000;    // the server knows codes 309 and 313
constexpr uint32_t kSrvSetInfo = 0x800000;    // the server takes 0x506C
constexpr uint32_t kInfoMax = 999;            // the information buffer holds this and a NUL

// The statistics record: where each run of the server's layout goes in ours.
struct Run {
  uint32_t to, from, length;
};
constexpr Run kStatRuns[] = {{0, 16, 8}, {20, 24, 6}, {26, 30, 2}, {28, 32, 4}, {32, 36, 255}};
constexpr uint32_t kStatTextTo = 288, kStatTextFrom = 292;

}  // namespace

extern "C" {

uint16_t FhManSetEor(FCB* f, uint32_t mode) {
  if (uint32_t r = Begin(f, kOpSetEor, 20)) return static_cast<uint16_t>(r);
  Put32(f->conn->msgBuf + 16, mode);
  return static_cast<uint16_t>(Trip(f));
}

uint16_t FhManGetFileInfo(FCB* f, uint32_t code, uint32_t* length) {
  FileManagerConn* c = f->conn;
  if (!(c->srvFlags & kSrvInfoCodes)) {
    if (code == 309) code = 290;
    else if (code == 313) code = 384;
  }
  if (uint32_t r = Begin(f, kOpGetInfo, 20)) return static_cast<uint16_t>(r);
  Put32(c->msgBuf + 16, code);
  const uint32_t r = Trip(f);
  c = f->conn;
  if (r != 0) return static_cast<uint16_t>(r);
  GlobalFhData* g = pGlobalFhData;
  char* out = g->nameBuf;
  const uint8_t* b = c->msgBuf;
  const uint32_t total = ReplyLength(c);
  const uint32_t word3 = total >= 16 ? Get32(b + 12) : 0;
  // Texts and bytes are taken only as far as the frame holds them.
  const uint32_t room = total > 16 ? total - 16 : 0;
  uint32_t n = 0;
  switch (ReplyOp(c)) {
    case kOpInfoValue:
      memset(out, 0, sizeof g->nameBuf);
      *length = word3;
      return 0;
    case kOpInfoText:
      n = word3 < kInfoMax ? word3 : kInfoMax;
      if (n > room) n = room;
      n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(b + 16), n));
      break;
    case kOpInfoBytes:
      n = word3 < kInfoMax ? word3 : kInfoMax;
      if (n > room) n = room;
      break;
    case kOpInfoStats:
      memset(out, 0, sizeof g->nameBuf);
      if (word3 == 0) {
        *length = 0;
        return 0;
      }
      if (total < kStatTextFrom) return kErrDmProtocol;
      for (const Run& run : kStatRuns) memcpy(out + run.to, b + run.from, run.length);
      n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(b + kStatTextFrom), total - kStatTextFrom));
      if (n > kInfoMax - kStatTextTo) n = kInfoMax - kStatTextTo;
      memcpy(out + kStatTextTo, b + kStatTextFrom, n);
      *length = kStatTextTo + 1 + n > kInfoMax ? kInfoMax : kStatTextTo + 1 + n;
      out[*length] = 0;
      return 0;
    default:
      return 0;
  }
  memcpy(out, b + 16, n);
  out[n] = 0;
  *length = n;
  return 0;
}

uint16_t FhManSetFileInfo(FCB* f, uint32_t word1, uint32_t word2) {
  if (!(f->conn->srvFlags & kSrvSetInfo)) return 0;
  if (uint32_t r = Begin(f, kOpSetInfo, 24)) return static_cast<uint16_t>(r);
  Put32(f->conn->msgBuf + 16, word1);
  Put32(f->conn->msgBuf + 20, word2);
  return static_cast<uint16_t>(Trip(f));
}

uint32_t FhManUnLockFRIN(FCB* f) { return Simple(f, kOpUnlockIfNeeded, 16); }

uint32_t FhManUnLockIAS(FCB* f) { return Simple(f, kOpUnlockIfSingle, 16); }

}  // extern "C"
