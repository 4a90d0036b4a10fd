// The time of day from the time manager and the SORT, INDEX and AAMDEX
// utilities run on a data manager.
#include <cstdio>
#include <cstring>

#include "core/config.h"
#include "core/errors.h"
#include "core/global.h"
#include "remote/man_svc.h"
#include "remote/session.h"

namespace zad::remote {

// Asks a time manager for the date and time, and has a data manager run the sort and index
// utilities. Both calls turn an address text into a record with AddressRecord, log on with it,
// exchange messages in the connection's msgBuf and log off. The utility call is a dialogue: while
// the server sends progress lines, each one is answered until a final status or another kind of
// reply arrives.
constexpr uint32_t kOpTime = 0x5014, kRepTime = 0x5015;
constexpr uint32_t kOpSortIndex = 0x5016, kOpUtilAnswer = 0x5018, kOpAamdex = 0x5019,
                   kRepUtil = 0x5017;
constexpr uint32_t kUtilSeconds = 60;
constexpr int32_t kUtilFailed = -30;
constexpr uint16_t kDefaultPort = 3934;

// Reads host[:port] after leading blanks and tabs. "  srv:4000" gives host srv and port 4000;
// "srv" and "srv:x" give srv with kDefaultPort. A null text, an empty host and a port of 0 or
// above 65535 return false.
bool AddressRecord(const char* text, FmanagerInfo* rec) {
  FmiInit(rec);
  if (text == nullptr) return false;
  while (*text == ' ' || *text == '\t') ++text;
  size_t n = 0;
  while (text[n] && text[n] != ':' && n < 255) ++n;
  if (n == 0) return false;
  memcpy(rec->raw + kFmiOffHost, text, n);
  rec->raw[kFmiOffHost + n] = 0;
  uint32_t port = kDefaultPort;
  const char* colon = strchr(text + n, ':');
  if (colon && colon[1] >= '0' && colon[1] <= '9') {
    port = 0;
    // Stopping once port passes 0xFFFF keeps a long row of digits from overflowing: 99999999 stops
    // at 99999 and is refused.
    for (const char* p = colon + 1; *p >= '0' && *p <= '9' && port <= 0xFFFF; ++p)
      port = port * 10 + static_cast<uint32_t>(*p - '0');
    if (port == 0 || port > 0xFFFF) return false;
  }
  FmiSetPort(rec, static_cast<uint16_t>(port));
  return true;
}

}  // namespace zad::remote

using namespace zad;
using namespace zad::remote;

extern "C" {

uint32_t FhGetTimeDate(FhTimeDate* out) {
  GlobalFhData* g = pGlobalFhData;
  FmanagerInfo rec;
  // Without a time manager's address there is nowhere to ask.
  if (!AddressRecord(g->dmDefault4, &rec)) return kErrDmTransport;
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(&rec, &err);
  if (c == nullptr) return err;
  StartRequest(c, kOpTime, 12);
  uint32_t r = DoSocketMsg(c, 0);
  // The last byte read below is m[30], so 31 bytes are needed.
  if (r == 0 && ReplyOp(c) == kRepTime && ReplyLength(c) >= 31) {
    const uint8_t* m = c->msgBuf;
    out->time = Get32(m + 12);
    if (out->fields) {
      // The order differs from the frame: the word at 16 goes between bytes 28 and 29, and the
      // word at 20 between 29 and 30. Single bytes are widened to 32 bits.
      const uint32_t f[9] = {m[24], m[25], m[26], m[27], m[28], Get32(m + 16), m[29], Get32(m + 20), m[30]};
      memcpy(out->fields, f, sizeof f);
    }
  } else {
    // The error code the reply or the transport left in word 3.
    r = Get32(c->msgBuf + kOffWord3);
    // Keeps a failure from returning 0, which would pass off an unfilled out as a valid time.
    if (r == 0) r = kErrDmTransport;
  }
  LogoffFromFileManager(c);
  return r;
}

// Returns 0 when the utility ran, the server's status when it reports one, kUtilFailed for a bad
// address, lack of room or a broken exchange, and the logon's error code when there is no
// connection.
int32_t FhManSortIndex(char* commandText, const char* managerAddress, uint8_t mode, uint8_t aamdex) {
  GlobalFhData* g = pGlobalFhData;
  FmanagerInfo rec;
  if (!AddressRecord(managerAddress, &rec)) return kUtilFailed;
  g->extErrorText[0] = 0;
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(&rec, &err);
  if (c == nullptr) return static_cast<int32_t>(err);
  const size_t n = commandText ? strlen(commandText) : 0;
  // Compared as size_t, so an overlong text is refused before the cast to 32 bits could shorten
  // its length.
  if (n + 15 > kMaxFrame || !RequestRoom(c, static_cast<uint32_t>(n + 15))) {
    LogoffFromFileManager(c);
    return kUtilFailed;
  }
  StartRequest(c, aamdex ? kOpAamdex : kOpSortIndex, static_cast<uint32_t>(n + 15));
  c->msgBuf[12] = mode;
  c->msgBuf[13] = 1;
  if (n) memcpy(c->msgBuf + 14, commandText, n);
  int32_t result = 0;
  if (DoSocketMsgTimed(c, 0, kUtilSeconds) != 0) {
    result = kUtilFailed;
  } else {
    // A nonzero byte 16 ends the dialogue with the status in word 3. A reply with another opcode
    // ends it too, and result stays 0.
    while (ReplyOp(c) == kRepUtil) {
      const uint32_t len = ReplyLength(c);
      if (len < 17) {
        result = kUtilFailed;
        break;
      }
      if (c->msgBuf[16] != 0) {
        result = static_cast<int32_t>(Get32(c->msgBuf + kOffWord3));
        break;
      }
      // A progress line: its text must end inside the frame.
      uint8_t answer = 0;
      if (g->infoCallback && memchr(c->msgBuf + 17, 0, len - 17) != nullptr) {
        char text[1024];
        // The line is copied out, cut to 1023 characters, before the answer is built over it in
        // msgBuf.
        snprintf(text, sizeof text, "%s", reinterpret_cast<const char*>(c->msgBuf + 17));
        answer = static_cast<uint8_t>(CmdInfoCallback(text));
      }
      StartRequest(c, kOpUtilAnswer, 13);
      c->msgBuf[12] = answer;
      // The reply to the answer replaces the old one in msgBuf, and the loop condition then looks
      // at it.
      if (DoSocketMsgTimed(c, 0, kUtilSeconds) != 0) {
        result = kUtilFailed;
        break;
      }
    }
  }
  LogoffFromFileManager(c);
  return result;
}

}  // extern "C"
