// SQL over a data manager: each bridge call on a "FILEMAN" handle is one
// request of the 0x53xx family on the data-manager connection; rows come
// back whole and are kept in the statement's row buffer, checked before the
// field calls read them.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/dmname.h"
#include "core/errors.h"
#include "core/global.h"
#include "core/host.h"
#include "remote/conn.h"
#include "remote/db.h"
#include "remote/man_svc.h"
#include "remote/session.h"

using namespace zad;
using namespace zad::remote;

namespace {

// Turns bridge calls into requests in the connection's message buffer and reads the answers out of
// that same buffer, so a reply lasts until the next request on the connection. ManDbConn logs on
// and makes the connection handle; ManDbOpen adds statement handles that borrow its connection and
// must be closed before ManDbdisc logs it off. Execute and prepare share a record of the text last
// sent, which lets a repeated call leave it out. ManFetchRow copies a checked row into the
// statement's own buffer, and the field calls read it there without asking the server.
constexpr uint32_t kOpBreak = 0x5300, kOpDisc = 0x5301, kOpExec = 0x5302, kOpState = 0x5303,
                   kOpConn = 0x5304, kOpHasError = 0x5305, kOpFetch = 0x5306, kOpOpen = 0x5307,
                   kOpClose = 0x5308, kOpExecEx = 0x5309, kOpPrep = 0x530A, kOpTrans = 0x530B,
                   kOpResult = 0x530C, kOpFetchPrev = 0x530D, kOpFileInfo = 0x530E,
                   kOpQueryInfo = 0x530F;
constexpr uint32_t kRepConn = 0x5310, kRepValue = 0x5311, kRepError = 0x5312, kRepRow = 0x5313,
                   kRepOpen = 0x5314, kRepFileInfo = 0x5315, kRepQueryInfo = 0x5316;
constexpr uint32_t kSrvFileInfo = 0x800, kSrvQueryInfo = 0x80000;
// Fixed head of a row reply, with the field count in its last word at byte 16. Field offsets count
// from byte 20, the end of this head.
constexpr uint32_t kRowHead = 20;
constexpr uint32_t kNoRowStatus = 6;

// A data-manager handle: the shared head, and a copy of the statement text
// last sent, so that a buffer reused with new text is sent again.
struct ManDbHandle {
  // Must stay the first member: callers hold pointers to the head, and FreeHandle, SendText and
  // ManDbexecEx cast them back to ManDbHandle.
  DbHandleHead head;
  char* sentCopy;
  uint32_t sentLen;
};

// The zero fill matters: FreeHandle, TextToSend and ManFetchRow take null pointers and a rowCap of
// 0 to mean that nothing is held yet.
ManDbHandle* NewHandle() {
  auto* m = static_cast<ManDbHandle*>(OsMalloc(sizeof(ManDbHandle)));
  if (m) memset(m, 0, sizeof *m);
  return m;
}

// Leaves the connection alone, because a statement shares it with its connection handle; logging
// off is the caller's step.
void FreeHandle(DbHandleHead* h) {
  auto* m = reinterpret_cast<ManDbHandle*>(h);
  if (m->head.row) OsFree(m->head.row);
  if (m->sentCopy) OsFree(m->sentCopy);
  OsFree(m);
}

FileManagerConn* Conn(const DbHandleHead* h) { return static_cast<FileManagerConn*>(h->conn); }

// The reply's opcode, when the reply is at least min bytes long; else 0.
uint32_t Reply(const FileManagerConn* c, uint32_t min) {
  return ReplyLength(c) >= min ? ReplyOp(c) : 0;
}

// Copies the error text at byte 20 of the reply, bounded by the reply and
// the transport's text field.
void CopyErrText(const FileManagerConn* c, char* errText) {
  if (errText == nullptr) return;
  *errText = 0;
  const uint32_t len = ReplyLength(c);
  if (len <= kOffErrText) return;
  // Bounded by what the reply holds, what the buffer holds and kErrTextMax, so errText needs
  // kErrTextMax + 1 bytes, the last for the null.
  const uint32_t room = std::min(len - kOffErrText, std::min(c->msgSize - kOffErrText, kErrTextMax));
  const char* t = reinterpret_cast<const char*>(c->msgBuf + kOffErrText);
  const size_t n = strnlen(t, room);
  memcpy(errText, t, n);
  errText[n] = 0;
}

uint32_t Simple(DbHandleHead* h, uint32_t op, uint32_t len) {
  FileManagerConn* c = Conn(h);
  StartRequest(c, op, len);
  Put32(c->msgBuf + kOffWord3, h->server);
  return DoSocketMsg(c, 0);
}

// The statement text to send: empty when the text last sent is the same
// buffer with the same content.
std::string_view TextToSend(const ManDbHandle* m) {
  const char* t = m->head.text ? m->head.text : "";
  std::string_view v(t);
  if (m->head.text && m->head.text == m->head.textSent && m->sentCopy &&
      v == std::string_view(m->sentCopy, m->sentLen))
    return {};
  return v;
}

// Remembers what was sent; without memory for the copy the text is sent
// again next time.
void MarkSent(ManDbHandle* m) {
  m->head.textSent = m->head.text;
  const char* t = m->head.text ? m->head.text : "";
  const size_t n = strlen(t);
  if (m->sentCopy) OsFree(m->sentCopy);
  m->sentCopy = static_cast<char*>(OsMalloc(static_cast<uint32_t>(n + 1)));
  m->sentLen = 0;
  if (m->sentCopy) {
    memcpy(m->sentCopy, t, n + 1);
    m->sentLen = static_cast<uint32_t>(n);
  } else {
    m->head.textSent = nullptr;
  }
}

// The text goes at byte 16 and the length is 20 plus its size. Preparing an 8-character statement
// sends 28 bytes; executing it next from the unchanged buffer sends 20 and no text.
uint32_t SendText(DbHandleHead* h, uint32_t op, char* errText) {
  auto* m = reinterpret_cast<ManDbHandle*>(h);
  FileManagerConn* c = Conn(h);
  const std::string_view t = TextToSend(m);
  // Summed in 64 bits and held against kMaxFrame before the cast, so a huge text is refused
  // instead of wrapping to a small length.
  const uint64_t len = 20 + uint64_t{t.size()};
  if (len > kMaxFrame || !RequestRoom(c, static_cast<uint32_t>(len))) return kErrDbNoHandle;
  StartRequest(c, op, static_cast<uint32_t>(len));
  Put32(c->msgBuf + kOffWord3, h->server);
  if (!t.empty()) memcpy(c->msgBuf + 16, t.data(), t.size());
  const uint32_t r = DoSocketMsg(c, 0);
  MarkSent(m);
  if (r && errText) CopyErrText(c, errText);
  return r;
}

// Checks a row reply of len bytes: the field count, and every field's
// offset and length inside the row.
bool RowValid(const uint8_t* row, uint32_t len) {
  if (len < kRowHead) return false;
  const uint32_t n = Get32(row + 16);
  const uint64_t body = len - kRowHead;
  if (uint64_t{n} * 8 > body) return false;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t flen = Get32(row + kRowHead + 4 * i);
    const uint64_t off = Get32(row + kRowHead + 4 * (uint64_t{n} + i));
    // Offsets must clear the length table and the offset table, 4 bytes per field each. With 2
    // fields the tables fill 16 bytes, so a 3-byte value at offset 16 needs a body of 19 bytes,
    // which is a reply of 39.
    if (off < uint64_t{n} * 8 || off + flen > body) return false;
  }
  return true;
}

}  // namespace

extern "C" {

// The host and port for the logon come from copy, while the texts sent to the server come from
// args. *out is set on success alone; a failure gives back the connection and the handle taken so
// far.
uint32_t ManDbConn(DbHandleHead** out, const DbConnArgs* args, const DbConnArgs* copy,
                   char* errText, const char* /*dir*/) {
  ManDbHandle* m = NewHandle();
  if (m == nullptr) return kErrDbNoHandle;
  FmanagerInfo rec;
  FmiInit(&rec);
  const DbConnText& host = copy->part[1];
  const uint32_t hostLen = std::min<uint32_t>(host.len & 0xFFFF, kFmiHostField - 1);
  if (host.text) memcpy(rec.raw + kFmiOffHost, host.text, hostLen);
  rec.raw[kFmiOffHost + hostLen] = 0;
  uint16_t port = kDmDefaultPort;
  const DbConnText& pt = copy->part[kDbPartPort];
  if ((pt.len & 0xFFFF) && pt.text) {
    uint32_t v = 0;
    // Stops at the first character that is not a digit and caps the running value at 65536, so the
    // multiplication cannot overflow. "1500x" gives 1500; "70000" hits the cap and ends as port 0.
    for (uint32_t i = 0; i < (pt.len & 0xFFFF) && pt.text[i] >= '0' && pt.text[i] <= '9'; ++i)
      v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(pt.text[i] - '0'), 0x10000);
    port = v > 0xFFFF ? 0 : static_cast<uint16_t>(v);
  }
  FmiSetPort(&rec, port);
  if (pGlobalFhData) pGlobalFhData->extErrorText[0] = 0;
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(&rec, &err);
  if (c == nullptr) {
    FreeHandle(&m->head);
    return err ? err : kErrDmTransport;
  }
  uint64_t len = 41;
  for (const DbConnText& p : args->part) len += p.len & 0xFFFF;
  if (!RequestRoom(c, static_cast<uint32_t>(len))) {
    LogoffFromFileManager(c);
    FreeHandle(&m->head);
    return kErrDbNoHandle;
  }
  StartRequest(c, kOpConn, static_cast<uint32_t>(len));
  uint32_t at = 0;
  // Part 0 takes its place even when empty, so it sits at offset 0 and needs no offset word; a
  // later empty part is skipped. With lengths 3, 0 and 4, part 2 gets offset 4 in the word at byte
  // 16, and the next text starts at offset 9.
  for (int i = 0; i < 5; ++i) {
    const uint32_t n = args->part[i].len & 0xFFFF;
    if (i > 0 && n == 0) continue;
    if (i > 0) Put32(c->msgBuf + 12 + 4 * (i - 1), at);
    if (n && args->part[i].text) memcpy(c->msgBuf + 32 + at, args->part[i].text, n);
    at += n + 1;
  }
  Put32(c->msgBuf + 28, args->sendWord);
  uint32_t r = DoSocketMsg(c, 0);
  if (r == 0 && Reply(c, 16) == kRepConn) {
    m->head.conn = c;
    m->head.server = Get32(c->msgBuf + kOffWord3);
    m->head.flags = kDbFlagDataManager | kDbFlagStmtList;
    *out = &m->head;
    return 0;
  }
  // A reply of another kind is a failure too: the caller holds no handle.
  if (r == 0) r = kErrDmProtocol;
  CopyErrText(c, errText);
  LogoffFromFileManager(c);
  FreeHandle(&m->head);
  return r;
}

// The handle is gone even when the request fails, so the call must not be repeated. Conn(h) is
// read before FreeHandle releases the memory that holds it.
uint32_t ManDbdisc(DbHandleHead* h) {
  const uint32_t r = Simple(h, kOpDisc, 16);
  LogoffFromFileManager(Conn(h));
  FreeHandle(h);
  return r;
}

uint32_t ManDbbreak(DbHandleHead* h) { return Simple(h, kOpBreak, 16); }

uint32_t ManDbexec(DbHandleHead* h, char* errText) { return SendText(h, kOpExec, errText); }

uint32_t ManDbPrepare(DbHandleHead* h) { return SendText(h, kOpPrep, nullptr); }

uint32_t ManDbstate(DbHandleHead* h, uint32_t* state) {
  uint32_t r = Simple(h, kOpState, 16);
  if (r == 0 && Reply(Conn(h), 16) != kRepValue) r = kErrDmProtocol;
  if (r == 0) *state = Get32(Conn(h)->msgBuf + kOffWord3);
  return r;
}

uint32_t ManDbResult(DbHandleHead* h, uint32_t* value) {
  *value = 0;
  uint32_t r = Simple(h, kOpResult, 16);
  if (r == 0 && Reply(Conn(h), 16) != kRepValue) r = kErrDmProtocol;
  if (r == 0) *value = Get32(Conn(h)->msgBuf + kOffWord3);
  return r;
}

uint32_t ManDbHasError(DbHandleHead* h) {
  const uint32_t r = Simple(h, kOpHasError, 16);
  if (r == 0 && Reply(Conn(h), 16) == kRepError) return Get32(Conn(h)->msgBuf + kOffWord3);
  return 0;
}

// Sends nothing: it reads the error reply that ManDbHasError left in the buffer, so it has to come
// before another request on the connection. The pointer returned lies in that buffer and is good
// just as long.
const char* ManDbErrorMsg(DbHandleHead* h) {
  const FileManagerConn* c = Conn(h);
  if (c == nullptr || Reply(c, 17) != kRepError) return "";
  const uint32_t len = std::min(ReplyLength(c), c->msgSize);
  const char* t = reinterpret_cast<const char*>(c->msgBuf + 16);
  // A text that does not end inside the reply is no text.
  return memchr(t, 0, len - 16) ? t : "";
}

// The new handle gets its own server number but borrows the connection of args->conn, so a failure
// here frees the handle and does not log off.
uint32_t ManDbOpen(DbHandleHead** out, DbOpenArgs* args) {
  DbHandleHead* conn = args->conn;
  FileManagerConn* c = Conn(conn);
  ManDbHandle* m = NewHandle();
  if (m == nullptr) return kErrDbNoHandle;
  StartRequest(c, kOpOpen, 32);
  Put32(c->msgBuf + kOffWord3, conn->server);
  Put32(c->msgBuf + kOffWord4, args->word);
  uint32_t r = DoSocketMsg(c, 0);
  if (r == 0 && Reply(c, 16) == kRepOpen) {
    m->head.conn = c;
    m->head.server = Get32(c->msgBuf + kOffWord3);
    m->head.flags = kDbFlagDataManager | kDbFlagStmtList;
    *out = &m->head;
    return 0;
  }
  if (r == 0) r = kErrDmProtocol;
  FreeHandle(&m->head);
  return r;
}

uint32_t ManDbClose(DbHandleHead* s) {
  const uint32_t r = Simple(s, kOpClose, 16);
  FreeHandle(s);
  return r;
}

// From byte 24 the request holds n records of 12 bytes, then the parameter texts with a null each,
// then the statement text. A parameter of type 1 has no text and gets no offset.
uint32_t ManDbexecEx(DbHandleHead* h, uint32_t n, DbParam* params, char* errText) {
  auto* m = reinterpret_cast<ManDbHandle*>(h);
  FileManagerConn* c = Conn(h);
  const std::string_view t = TextToSend(m);
  uint64_t len = 30 + 12ull * n + t.size();
  for (uint32_t i = 0; i < n; ++i)
    if (params[i].type != 1) len += (params[i].text ? strlen(params[i].text) : 0) + 1;
  if (len > kMaxFrame || !RequestRoom(c, static_cast<uint32_t>(len))) return kErrDbNoHandle;
  StartRequest(c, kOpExecEx, static_cast<uint32_t>(len));
  Put32(c->msgBuf + kOffWord3, h->server);
  Put32(c->msgBuf + kOffWord4, n);
  uint8_t* base = c->msgBuf + 24;
  // Offsets count from byte 24. With 2 parameters, the first holding "abc" and the second of type
  // 1, the first text is at offset 24 and the statement at 28, byte 52 of the request.
  uint32_t at = 12 * n;
  for (uint32_t i = 0; i < n; ++i) {
    Put32(base + 12 * i, params[i].type);
    Put32(base + 12 * i + 4, params[i].word);
    if (params[i].type == 1) continue;
    Put32(base + 12 * i + 8, at);
    const size_t pl = params[i].text ? strlen(params[i].text) : 0;
    if (pl) memcpy(base + at, params[i].text, pl);
    at += static_cast<uint32_t>(pl + 1);
  }
  Put32(c->msgBuf + 20, at);
  if (!t.empty()) memcpy(base + at, t.data(), t.size());
  const uint32_t r = DoSocketMsg(c, 0);
  MarkSent(m);
  if (r) CopyErrText(c, errText);
  return r;
}

uint32_t ManDbTransaction(DbHandleHead* h, uint32_t op) {
  FileManagerConn* c = Conn(h);
  StartRequest(c, kOpTrans, 20);
  Put32(c->msgBuf + kOffWord3, h->server);
  Put32(c->msgBuf + kOffWord4, op);
  return DoSocketMsg(c, 0);
}

// The row lies in the statement's buffer, so the next fetch on that statement may overwrite or
// free it. A reply with no fields is a success with a null row and the server's status.
uint32_t ManFetchRow(DbFetchRec* rec, DbHandleHead* s, uint8_t forward) {
  FileManagerConn* c = Conn(s);
  rec->row = nullptr;
  StartRequest(c, forward ? kOpFetch : kOpFetchPrev, 20);
  Put32(c->msgBuf + kOffWord3, s->server);
  Put32(c->msgBuf + kOffWord4, rec->word);
  uint32_t r = DoSocketMsg(c, 0);
  const uint32_t len = std::min(ReplyLength(c), c->msgSize);
  if (r == 0 && (Reply(c, kRowHead) != kRepRow || !RowValid(c->msgBuf, len))) r = kErrDmProtocol;
  if (r) {
    rec->status = kNoRowStatus;
    return r;
  }
  rec->status = c->msgBuf[kOffWord3];
  if (Get32(c->msgBuf + 16) == 0) return 0;
  if (s->rowCap < len) {
    // Rounds up to a multiple of 1024 so that slightly longer rows reuse the buffer: 1500 becomes
    // 2048. The old row can go first, as its content is replaced anyway.
    const uint32_t cap = (len + 1023) / 1024 * 1024;
    if (s->row) OsFree(s->row);
    s->row = static_cast<uint8_t*>(OsMalloc(cap));
    s->rowCap = s->row ? cap : 0;
    if (s->row == nullptr) {
      rec->status = kNoRowStatus;
      return kErrDbNoHandle;
    }
  }
  memcpy(s->row, c->msgBuf, len);
  rec->row = s->row;
  return 0;
}

// No null is promised after the value, so its end comes from ManDbGetFieldLen. An empty field
// still gives a non-null pointer; null means no row or an index past the last field.
void* ManDbGetField(void* row, uint32_t i) {
  if (row == nullptr) return nullptr;
  auto* r = static_cast<uint8_t*>(row);
  const uint32_t n = Get32(r + 16);
  if (i >= n) return nullptr;
  return r + kRowHead + Get32(r + kRowHead + 4 * (n + i));
}

uint32_t ManDbGetFieldLen(void* row, uint32_t i) {
  if (row == nullptr) return 0;
  auto* r = static_cast<uint8_t*>(row);
  if (i >= Get32(r + 16)) return 0;
  return Get32(r + kRowHead + 4 * i);
}

uint32_t ManDbGetFieldCount(void* row) {
  return row ? Get32(static_cast<uint8_t*>(row) + 16) : 0;
}

// *size is the room in out on entry and the server's count on return. With room for 64 bytes and a
// count of 100, at most 64 are copied and *size becomes 100.
uint32_t ManDbGetFileInfo(DbHandleHead* h, char* out, uint32_t* size, uint32_t selector) {
  FileManagerConn* c = Conn(h);
  const uint32_t cap = *size;
  *size = 0;
  if (!(c->srvFlags & kSrvFileInfo)) return 0;
  StartRequest(c, kOpFileInfo, 20);
  Put32(c->msgBuf + kOffWord3, h->server);
  Put32(c->msgBuf + kOffWord4, selector);
  const uint32_t r = DoSocketMsg(c, 0);
  if (r || Reply(c, 16) != kRepFileInfo) return r;
  const uint32_t n = Get32(c->msgBuf + kOffWord3);
  const uint32_t have = std::min(ReplyLength(c), c->msgSize) - 16;
  *size = n;
  memcpy(out, c->msgBuf + 16, std::min({cap, n, have}));
  return 0;
}

uint32_t ManDbGetQueryInfo(DbHandleHead* h, uint32_t selector, char* text, uint32_t* len) {
  FileManagerConn* c = Conn(h);
  const uint32_t cap = *len;
  *len = 0;
  if (!(c->srvFlags & kSrvQueryInfo)) return 0;
  StartRequest(c, kOpQueryInfo, 24);
  Put32(c->msgBuf + kOffWord3, h->server);
  Put32(c->msgBuf + kOffWord4, selector);
  Put32(c->msgBuf + 20, cap);
  const uint32_t r = DoSocketMsg(c, 0);
  if (r || Reply(c, 16) != kRepQueryInfo) return r;
  *len = Get32(c->msgBuf + kOffWord3);
  if (text && cap) {
    const uint32_t have = std::min(ReplyLength(c), c->msgSize) - 16;
    // One byte of cap is kept for the null; cap is not 0 here, so cap - 1 cannot wrap.
    const size_t n = strnlen(reinterpret_cast<const char*>(c->msgBuf + 16), std::min(have, cap - 1));
    memcpy(text, c->msgBuf + 16, n);
    text[n] = 0;
  }
  return 0;
}

}  // extern "C"
