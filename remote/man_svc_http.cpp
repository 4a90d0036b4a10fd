// The HTTP relay of a data manager and record filters on its files. The
// relay passes the host's blocks and words through unchanged; it fetches
// and runs nothing itself.
#include <cstring>

#include "core/global.h"
#include "core/prologue.h"
#include "remote/man_svc.h"
#include "remote/session.h"

namespace zad::remote {
namespace {
constexpr uint32_t kOpHttp = 0x507E, kRepHttp = 0x5318, kOpFilter = 0x506A;
constexpr uint32_t kSrvHttp = 0x100000, kSrvFilter = 0x80000;
constexpr uint32_t kHttpSeconds = 180;
// Request blocks start here; the offsets sent in the header count from this byte, not from the
// start of the frame.
constexpr uint32_t kHttpBlocks = 104;
constexpr uint32_t kHttpReplyData = 40;
// Counts the NUL, so an address may have up to 299 characters.
constexpr uint32_t kAddressMax = 300;
constexpr uint16_t kErrFilter = 0x4985;
}  // namespace
}  // namespace zad::remote

using namespace zad;
using namespace zad::remote;

extern "C" {

// Packs six blocks into one request and unpacks up to three from the reply. A return of 0 means
// only that a reply arrived; q->status tells how the relay fared.
int32_t FhManHttp(FhHttpRequest* q) {
  q->status = 0;
  q->status2 = 0;
  if (q->addressLen >= kAddressMax || q->address == nullptr) {
    q->status = kHttpStatusAddress;
    return -1;
  }
  char text[kAddressMax];
  // The address is taken by its length and need not end in a NUL, so one is added here.
  memcpy(text, q->address, q->addressLen);
  text[q->addressLen] = 0;
  FmanagerInfo rec;
  if (!AddressRecord(text, &rec)) {
    q->status = kHttpStatusAddress;
    return -1;
  }
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(&rec, &err);
  if (c == nullptr) {
    q->status = kHttpStatusAddress;
    return static_cast<int32_t>(err);
  }
  // Each exit after the logon must log off; this does so for the failures that return -1.
  auto fail = [&](uint32_t status) {
    q->status = status;
    LogoffFromFileManager(c);
    return -1;
  };
  if (!(c->srvFlags & kSrvHttp)) return fail(kHttpStatusNotServed);
  const uint8_t* blocks[6] = {q->reqA, q->reqB, q->reqC, q->reqD, q->reqE, q->reqF};
  const uint32_t lens[6] = {q->lenA, q->lenB, q->lenC, q->lenD, q->lenE, q->lenF};
  // Summed in 64 bits, since six 32-bit lengths could wrap a 32-bit total and pass the size check.
  uint64_t total = 0;
  for (uint32_t n : lens) total += n;
  if (total + 108 > kMaxFrame || !RequestRoom(c, static_cast<uint32_t>(total + 108)))
    return fail(kHttpStatusMemory);
  StartRequest(c, kOpHttp, static_cast<uint32_t>(total + 108));
  // Taken only after RequestRoom, which may have grown the buffer.
  uint8_t* m = c->msgBuf;
  uint32_t offs[6];
  uint32_t at = 0;
  for (int i = 0; i < 6; ++i) {
    // Lengths 10, 0 and 5 give offsets 0, 10 and 10: an empty block shares the offset of the next
    // one, and its pointer is not used.
    offs[i] = at;
    if (lens[i]) memcpy(m + kHttpBlocks + at, blocks[i], lens[i]);
    at += lens[i];
  }
  Put32(m + 12, q->requestWord | 0x80000000u);
  Put32(m + 16, offs[0]);
  Put32(m + 20, offs[1]);
  Put32(m + 24, offs[2]);
  Put32(m + 28, lens[0]);
  Put32(m + 32, lens[1]);
  Put32(m + 36, lens[2]);
  // The sizes go out in the order 1, 3, 2, and the reply's lengths come back in that order too.
  Put32(m + 40, q->reply1Len);
  Put32(m + 44, q->reply3Len);
  Put32(m + 48, q->reply2Len);
  Put32(m + 52, q->result9);
  Put32(m + 56, q->word14);
  Put32(m + 60, q->word15);
  Put32(m + 64, offs[3]);
  Put32(m + 68, lens[3]);
  Put32(m + 72, q->word18);
  Put32(m + 76, q->word19);
  Put32(m + 80, lens[5] ? 1 : 0);
  Put32(m + 84, offs[4]);
  Put32(m + 88, lens[4]);
  Put32(m + 92, offs[5]);
  Put32(m + 96, lens[5]);
  // The words the host sent in as word 10 to 12 are the sizes of its reply
  // buffers 1, 3 and 2.
  const uint32_t cap1 = q->reply1Len, cap3 = q->reply3Len, cap2 = q->reply2Len;
  if (DoSocketMsgTimed(c, 0, kHttpSeconds) != 0) return fail(kHttpStatusTrip);
  m = c->msgBuf;
  const uint32_t len = ReplyLength(c);
  // A reply of the wrong kind returns 0, not -1, so the caller learns of it only from the status.
  if (ReplyOp(c) != kRepHttp || len < 20) {
    q->status = kHttpStatusReply;
    LogoffFromFileManager(c);
    return 0;
  }
  const uint32_t status = Get32(m + 12);
  // With a nonzero status no block is unpacked, and the lengths in the record keep the values the
  // host sent in.
  if (status == 0) {
    if (len < kHttpReplyData) return fail(kHttpStatusReply);
    const uint32_t l1 = Get32(m + 20), l3 = Get32(m + 28), l2 = Get32(m + 32);
    // Every reply block must lie inside the frame and fit its buffer.
    if (uint64_t{l1} + l2 + l3 > len - kHttpReplyData || l1 > cap1 || l2 > cap2 || l3 > cap3 ||
        (l1 && q->reply1 == nullptr) || (l2 && q->reply2 == nullptr) || (l3 && q->reply3 == nullptr))
      return fail(kHttpStatusReply);
    // Nothing is stored before the checks have passed, so a refused reply leaves the host's
    // lengths and buffers as they were.
    q->reply1Len = l1;
    q->reply2Len = l2;
    q->reply3Len = l3;
    q->result6 = Get32(m + 24);
    q->result9 = Get32(m + 36);
    // The data lies in the order 1, 2, 3, unlike the lengths. With lengths of 100, 20 and 8 the
    // blocks start at bytes 40, 140 and 160.
    if (l1) memcpy(q->reply1, m + kHttpReplyData, l1);
    if (l2) memcpy(q->reply2, m + kHttpReplyData + l1, l2);
    if (l3) memcpy(q->reply3, m + kHttpReplyData + l1 + l2, l3);
  }
  q->status = status;
  q->status2 = Get32(m + 16);
  LogoffFromFileManager(c);
  return 0;
}

uint32_t FhManFilter(FCB* f, const char* text, uint32_t length, uint32_t word) {
  FileManagerConn* c = f->conn;
  // Refused locally, with no request sent, when the server does not announce filters.
  if (!(c->srvFlags & kSrvFilter)) {
    SetErrCell(105);
    return kErrFilter;
  }
  // Comparing length before adding 28 keeps the sum from wrapping.
  if (length > kMaxFrame - 28 || !RequestRoom(c, length + 28)) {
    SetErrCell(102);
    return kErrFilter;
  }
  StartRequest(c, kOpFilter, 28 + length);
  Put32(c->msgBuf + kOffWord3, static_cast<uint32_t>(f->descriptor));
  Put32(c->msgBuf + kOffWord4, word);
  Put32(c->msgBuf + 20, length);
  if (length) memcpy(c->msgBuf + 24, text, length);
  return DoSocketMsg(c, 0);
}

}  // extern "C"
