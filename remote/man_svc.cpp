// Transactions, FILEPI and stream handles on a data manager.
#include "remote/man_svc.h"

#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "core/filename_ops.h"
#include "core/filepi.h"
#include "core/global.h"
#include "core/host.h"
#include "core/print.h"
#include "core/prologue.h"
#include "core/transaction.h"
#include "remote/session.h"

// The UNLOCK of a data-manager file belongs to the file operations.
extern "C" uint32_t FhManUnlockD(FCB* f);

namespace zad::remote {

// Marks "none" in stream traffic: a handle, position or count of this value in a reply means the
// server has nothing to give.
constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// ResizeMsgBuffer gives 1 on success. Call this before taking a pointer into msgBuf or starting a
// frame, as the callers here do.
bool RequestRoom(FileManagerConn* c, uint32_t len) {
  return len <= c->msgSize || ResizeMsgBuffer(c, len) == 1;
}

// The first word of a frame holds other bits besides the length, so it is masked.
uint32_t ReplyLength(const FileManagerConn* c) { return Get32(c->msgBuf) & kLenMask; }
uint32_t ReplyOp(const FileManagerConn* c) { return Get32(c->msgBuf + kOffOpcode); }

namespace {

uint32_t NoRoom(FileManagerConn* c) { return FhManSetSocketError(1, c, "Out Of Memory"); }

uint32_t Handle(const FCB* f) { return static_cast<uint32_t>(f->descriptor); }

// A request without arguments beyond its opcode, sent and answered.
uint32_t Simple(FileManagerConn* c, uint32_t op, uint32_t len) {
  StartRequest(c, op, len);
  return DoSocketMsg(c, 0);
}

// The FCBs from first on that share its connection, following link: their
// number (up to max + 1) and the last of them.
uint32_t Group(FCB* first, FCB* FCB::*link, uint32_t max, FCB** last) {
  // The test n <= max admits one FCB beyond the limit so that the caller can tell "full" from "too
  // many". With max 50 and 51 files, n = 50 still passes, becomes 51, and the loop ends.
  uint32_t n = 0;
  *last = first;
  for (FCB* f = first; f && f->conn == first->conn && n <= max; f = f->*link) {
    ++n;
    *last = f;
  }
  return n;
}

// Puts the server handles of n FCBs along link from byte 16.
void PutHandles(FileManagerConn* c, FCB* first, FCB* FCB::*link, uint32_t n) {
  // n must come from Group over the same link: the walk does not test for null or for a change of
  // connection.
  FCB* f = first;
  for (uint32_t i = 0; i < n; ++i, f = f->*link) Put32(c->msgBuf + 16 + 4 * i, Handle(f));
}

}  // namespace
}  // namespace zad::remote

using namespace zad;
using namespace zad::remote;

extern "C" {

// ---- transactions ----

uint32_t FhManTransStart(FCB* first, FCB** last) {
  FileManagerConn* c = first->conn;
  // The list has no bound of its own: the buffer grows to hold every handle.
  uint32_t n = Group(first, &FCB::transLink, kAllOnes - 1, last);
  // Three files give 4 * 8 = 32 bytes: the handles fill bytes 16 to 27 and the frame runs one word
  // past them.
  const uint64_t len = 4ull * (n + 5);
  // The limit is tested on the 64-bit length, before the cast to 32 bits could cut it.
  if (len > kMaxFrame || !RequestRoom(c, static_cast<uint32_t>(len))) return NoRoom(c);
  StartRequest(c, kOpTransStart, static_cast<uint32_t>(len));
  Put32(c->msgBuf + kOffWord3, n);
  PutHandles(c, first, &FCB::transLink, n);
  const uint32_t r = DoSocketMsg(c, 0);
  // A nonzero transLevel is what the save, restore, commit and rollback loops select connections
  // by, so it is set only once the server has accepted the start.
  if (r == 0) c->transLevel = 1;
  return r;
}

// Brings one more file into a transaction that is already running, at the level the host is on
// now.
uint32_t FhManTransAddFcb(FCB* f) {
  FileManagerConn* c = f->conn;
  const uint8_t level = pGlobalFhData->transLevel;
  StartRequest(c, kOpTransAdd, 20);
  Put32(c->msgBuf + kOffWord3, Handle(f));
  Put32(c->msgBuf + kOffWord4, level);
  const uint32_t r = DoSocketMsg(c, 0);
  // A connection keeps the level at which it first joined: one that joined at 2 stays at 2 when a
  // file is added at level 4. FhManTransRestore depends on this.
  if (r == 0 && c->transLevel == 0) c->transLevel = level;
  return r;
}

// Connections that take no part are skipped. The first failure ends the walk, so those later in
// the list are not asked.
uint32_t FhManTransSave(void) {
  for (FileManagerConn* c = pGlobalFhData->connections; c; c = c->next) {
    if (c->transLevel == 0) continue;
    if (uint32_t r = Simple(c, kOpTransSave, 12)) return r;
  }
  return 0;
}

// Connections are told apart by the level they joined at. Restoring to level 2, one that joined at
// 1 is sent the level and stays in the transaction, while one that joined at 3 is rolled back and
// leaves it.
uint32_t FhManTransRestore(uint32_t level) {
  for (FileManagerConn* c = pGlobalFhData->connections; c; c = c->next) {
    if (c->transLevel == 0) continue;
    uint32_t r;
    if (c->transLevel <= level) {
      StartRequest(c, kOpTransRestore, 16);
      Put32(c->msgBuf + kOffWord3, level);
      r = DoSocketMsg(c, 0);
    } else {
      // It joined above the level restored to: its part is undone whole.
      c->transLevel = 0;
      r = Simple(c, kOpTransRollback, 12);
    }
    if (r) return r;
  }
  return 0;
}

// Unlike the save, this goes on after a failure so that each participating connection is asked to
// roll back; the last nonzero code is returned.
uint32_t FhManTransRollback(void) {
  uint32_t last = 0;
  for (FileManagerConn* c = pGlobalFhData->connections; c; c = c->next) {
    if (c->transLevel == 0) continue;
    // Cleared before the trip, so the connection is out of the transaction even when the request
    // fails.
    c->transLevel = 0;
    if (uint32_t r = Simple(c, kOpTransRollback, 12)) last = r;
  }
  return last;
}

// First phase of the commit. transLevel is left set, because FhManTransCommitLv2 or
// FhManTransRollback must still find the same connections afterwards.
uint32_t FhManTransCommitLv1(uint32_t a, uint32_t b) {
  for (FileManagerConn* c = pGlobalFhData->connections; c; c = c->next) {
    if (c->transLevel == 0) continue;
    StartRequest(c, kOpTransCommit1, 20);
    // The arguments go out in reverse order: b is word 3 and a is word 4.
    Put32(c->msgBuf + kOffWord3, b);
    Put32(c->msgBuf + kOffWord4, a);
    if (uint32_t r = DoSocketMsg(c, 0)) return r;
  }
  return 0;
}

// Second phase: it ends the transaction on each participating connection and does not stop at a
// failure. Whatever code a trip gives, the caller sees kTransUndoFailed.
uint32_t FhManTransCommitLv2(uint8_t flag) {
  uint32_t result = 0;
  for (FileManagerConn* c = pGlobalFhData->connections; c; c = c->next) {
    if (c->transLevel == 0) continue;
    c->transLevel = 0;
    // The flag is a single byte behind the 12-byte header, hence the odd length of 13.
    StartRequest(c, kOpTransCommit2, 13);
    c->msgBuf[12] = flag;
    if (DoSocketMsg(c, 0) != 0) result = kTransUndoFailed;
  }
  return result;
}

// ---- FILEPI ----

uint32_t FhManFilepi(FCB* first, FCB** last, uint8_t firstFlag, uint8_t secondFlag) {
  FileManagerConn* c = first->conn;
  // Only the leading run of files on the first one's connection is handled; last tells the caller
  // where that run ended.
  const uint32_t n = Group(first, &FCB::filepiLink, kFilepiMaxFiles, last);
  if (n > kFilepiMaxFiles) return kErrFilepiTooMany;
  const uint32_t len = 4 * (n + 4);
  if (!RequestRoom(c, len)) return NoRoom(c);
  StartRequest(c, kOpFilepi, len);
  // The count shares its word with the flags. At most 50 it stays in the low byte, clear of bits
  // 24 and 25: three files with both flags give 0x3000003.
  uint32_t w3 = n;
  // The first flag is dropped silently for a server that does not announce support for it.
  if (firstFlag && (c->srvFlags & kSrvFilepiFlag)) w3 |= kFilepiBitFirst;
  if (secondFlag) w3 |= kFilepiBitSecond;
  Put32(c->msgBuf + kOffWord3, w3);
  PutHandles(c, first, &FCB::filepiLink, n);
  const uint32_t r = DoSocketMsgTimed(c, 0, kFilepiSeconds);
  if (r == 0) c->filepiActive = 1;
  return r;
}

// The lock is kept per connection, not per file: the first FCB of a connection releases it, and
// further calls for that connection return 0 without a request. The flag falls before the trip, so
// a failed release is not repeated.
uint32_t FhManUnFilepi(FCB* f) {
  FileManagerConn* c = f->conn;
  if (c == nullptr || !c->filepiActive) return 0;
  c->filepiActive = 0;
  return Simple(c, kOpUnFilepi, 12);
}

// ---- stream handles ----

namespace {

// The error-number cell of a failed stream request: the low bytes of the
// code and of the detail the round trip left.
void StreamFailCell(uint32_t code) {
  // For example, code 0x4907 with 0x12 in the cell gives 0x0712. The old cell is an input, so
  // nothing may overwrite it between the failed trip and this call.
  SetErrCell(static_cast<int32_t>(((code & 0xFF) << 8) | (static_cast<uint32_t>(GetErrCell()) & 0xFF)));
}

// The round trip of a stream request that expects the reply kind: true with
// the reply in the buffer, else the cell is set.
bool StreamTrip(FileManagerConn* c, uint32_t expected) {
  const uint32_t r = DoSocketMsg(c, 0);
  if (r != 0) {
    StreamFailCell(r);
    return false;
  }
  // Twenty bytes cover the words at 12 and 16, which the callers read without a further check.
  if (ReplyOp(c) != expected || ReplyLength(c) < 20) {
    SetErrCell(kStreamBadReply);
    return false;
  }
  return true;
}

RemoteStream* Ctx(StreamHandle* h) { return static_cast<RemoteStream*>(h->remote); }

// A copy of the NUL-terminated name at off of the reply, or null when it
// does not end inside the frame.
char* ReplyName(const FileManagerConn* c, uint32_t off) {
  // The search for the NUL is bounded by the frame length, so bytes left in the buffer behind the
  // reply are never taken for part of the name. The copy belongs to the caller; null also means
  // that memory ran out.
  const uint32_t len = ReplyLength(c);
  if (off >= len) return nullptr;
  const void* end = memchr(c->msgBuf + off, 0, len - off);
  if (end == nullptr) return nullptr;
  const auto n = static_cast<uint32_t>(static_cast<const uint8_t*>(end) - (c->msgBuf + off)) + 1;
  char* s = static_cast<char*>(OsMalloc(n));
  if (s) memcpy(s, c->msgBuf + off, n);
  return s;
}

}  // namespace

// Logs on, translates the name, sends the open and takes either of two reply layouts. On success
// the connection stays logged on until FhManIoClose; each failure after the logon logs off again.
uint32_t FhManOpenVor(StreamHandle* h, const FmanagerInfo* rec, uint32_t mode, uint8_t arg,
                      uint32_t* info1, uint32_t* info2) {
  GlobalFhData* g = pGlobalFhData;
  g->extErrorText[0] = 0;
  uint32_t err = 0;
  FileManagerConn* c = LogonToFileManager(const_cast<FmanagerInfo*>(rec), &err);
  if (c == nullptr) {
    StreamFailCell(err);
    return 0;
  }
  char name[1024];
  // The untranslated name is put in place first, so it is what gets sent when no translation hook
  // is installed.
  snprintf(name, sizeof name, "%s", FmiFileName(rec));
  uint32_t x = g->dmNameXlat ? g->dmNameXlat(nullptr, FmiFileName(rec), name, 0, 0, 0) : 0;
  // A translated name must fit the request's name field.
  if (x == 0 && strnlen(name, sizeof name) >= kWireNameMax) x = kErrNameTooLong;
  if (x != 0) {
    LogoffFromFileManager(c);
    SetErrCell(static_cast<int32_t>((x & 0xFF) << 8));
    return 0;
  }
  const auto nameLen = static_cast<uint32_t>(strlen(name));
  StartRequest(c, kOpStreamOpen, 20 + nameLen);
  // Mode 0x50 with arg and info1 set gives 0xF; bit 0x8 asks for the reply that carries the two
  // info words.
  uint32_t w3 = arg ? 0x1 : 0;
  if (mode & 0x10) w3 |= 0x2;
  if (mode & 0x40) w3 |= 0x4;
  if (info1 || info2) w3 |= 0x8;
  Put32(c->msgBuf + kOffWord3, w3);
  memcpy(c->msgBuf + 16, name, nameLen + 1);
  const uint32_t r = DoSocketMsg(c, 0);
  // Stays all ones until the server has really given a handle, which tells the cleanup below
  // whether there is one to close.
  uint32_t handle = kAllOnes;
  char* srvName = nullptr;
  int32_t cell = kStreamBadReply;
  if (r != 0) {
    // Worked out now but stored only after the logoff, since the requests of the cleanup may
    // change the cell.
    cell = static_cast<int32_t>(((r & 0xFF) << 8) | (static_cast<uint32_t>(GetErrCell()) & 0xFF));
  } else if (ReplyOp(c) == kRepStreamOpen && ReplyLength(c) >= 28) {
    cell = static_cast<int32_t>(Get32(c->msgBuf + 12));
    handle = Get32(c->msgBuf + 16);
    if (handle != kAllOnes) srvName = ReplyName(c, 28);
  } else if (ReplyOp(c) == kRepStreamOpenInfo && ReplyLength(c) >= 48) {
    cell = static_cast<int32_t>(Get32(c->msgBuf + 16));
    handle = Get32(c->msgBuf + 20);
    if (handle != kAllOnes) {
      srvName = ReplyName(c, 48);
      if (srvName) {
        if (info1) *info1 = Get32(c->msgBuf + 32);
        if (info2) *info2 = Get32(c->msgBuf + 36);
      }
    }
  }
  // A missing name and a failed allocation leave ctx null alike, so one cleanup serves both.
  auto* ctx = srvName ? static_cast<RemoteStream*>(OsMalloc(sizeof(RemoteStream))) : nullptr;
  if (ctx == nullptr) {
    OsFree(srvName);
    // A handle the server gave that cannot be kept is let go again.
    if (handle != kAllOnes) {
      StartRequest(c, kOpStreamClose, 20);
      Put32(c->msgBuf + kOffWord3, handle);
      DoSocketMsg(c, 0);
    }
    LogoffFromFileManager(c);
    SetErrCell(cell);
    return 0;
  }
  // The stream handle now owns the context, which FhManIoClose frees.
  ctx->conn = c;
  ctx->handle = handle;
  h->remote = ctx;
  h->name = srvName;
  return 1;
}

int64_t FhManIoLseek(StreamHandle* h, uint32_t offset, int32_t origin) {
  RemoteStream* s = Ctx(h);
  FileManagerConn* c = s->conn;
  StartRequest(c, kOpStreamSeek, 28);
  Put32(c->msgBuf + kOffWord3, s->handle);
  Put32(c->msgBuf + kOffWord4, static_cast<uint32_t>(origin));
  Put32(c->msgBuf + 20, offset);
  if (!StreamTrip(c, kRepStreamSeek)) return -1;
  SetErrCell(static_cast<int32_t>(Get32(c->msgBuf + 12)));
  const uint32_t pos = Get32(c->msgBuf + 16);
  // The 64-bit result keeps positions from 2 GB up positive: 0x80000000 comes back as 2147483648,
  // not as a negative number.
  return pos == kAllOnes ? -1 : int64_t{pos};
}

int32_t FhManIoRead(StreamHandle* h, void* buffer, uint32_t n) {
  RemoteStream* s = Ctx(h);
  FileManagerConn* c = s->conn;
  // The reply must fit the buffer the server was told of; a read larger
  // than can be had asks for what fits.
  if (n > kMaxFrame - 20) n = kMaxFrame - 20;
  // When the buffer cannot grow, the read is shortened: with a msgSize of 4096 at most 4076 bytes
  // are asked for. The caller must expect a short count.
  if (!RequestRoom(c, 20 + n)) n = c->msgSize - 20;
  StartRequest(c, kOpStreamRead, 28);
  Put32(c->msgBuf + kOffWord3, s->handle);
  Put32(c->msgBuf + 20, kAllOnes);
  Put32(c->msgBuf + 24, n);
  if (!StreamTrip(c, kRepStreamRead)) return -1;
  SetErrCell(static_cast<int32_t>(Get32(c->msgBuf + 12)));
  const uint32_t got = Get32(c->msgBuf + 16);
  if (got == kAllOnes) return -1;
  // The first test protects the caller's buffer, the second keeps the copy inside the frame. The
  // subtraction cannot wrap, because StreamTrip has required 20 bytes.
  if (got > n || got > ReplyLength(c) - 20) {
    SetErrCell(kStreamBadReply);
    return -1;
  }
  if (got) memcpy(buffer, c->msgBuf + 20, got);
  return static_cast<int32_t>(got);
}

int32_t FhManIoWrite(StreamHandle* h, const void* buffer, uint32_t n) {
  RemoteStream* s = Ctx(h);
  FileManagerConn* c = s->conn;
  // A write is refused rather than shortened. Testing n against the limit first keeps 32 + n from
  // wrapping.
  if (n > kMaxFrame - 32 || !RequestRoom(c, 32 + n)) return -1;
  StartRequest(c, kOpStreamWrite, 32 + n);
  Put32(c->msgBuf + kOffWord3, s->handle);
  Put32(c->msgBuf + 20, kAllOnes);
  Put32(c->msgBuf + 24, n);
  if (n) memcpy(c->msgBuf + 28, buffer, n);
  if (!StreamTrip(c, kRepStreamWrite)) return -1;
  SetErrCell(static_cast<int32_t>(Get32(c->msgBuf + 12)));
  const uint32_t put = Get32(c->msgBuf + 16);
  // A count below n is passed on as a short write; one above n cannot be true and counts as
  // failure.
  return put == kAllOnes || put > n ? -1 : static_cast<int32_t>(put);
}

// The context is detached and freed before the trip, so the handle is finished whatever the server
// answers. The connection and server handle are copied out first for that reason.
int32_t FhManIoClose(StreamHandle* h) {
  RemoteStream* s = Ctx(h);
  h->remote = nullptr;
  FileManagerConn* c = s->conn;
  const uint32_t handle = s->handle;
  OsFree(s);
  StartRequest(c, kOpStreamClose, 20);
  Put32(c->msgBuf + kOffWord3, handle);
  const uint32_t r = DoSocketMsg(c, 0);
  int32_t result = -1;
  int32_t cell = kStreamBadReply;
  if (r != 0) {
    cell = static_cast<int32_t>(((r & 0xFF) << 8) | (static_cast<uint32_t>(GetErrCell()) & 0xFF));
  } else if (ReplyOp(c) == kRepStreamClose && ReplyLength(c) >= 20) {
    cell = static_cast<int32_t>(Get32(c->msgBuf + 12));
    result = static_cast<int32_t>(Get32(c->msgBuf + 16));
  }
  LogoffFromFileManager(c);
  // Set after the logoff so that the logoff cannot overwrite it.
  SetErrCell(cell);
  return result;
}

}  // extern "C"

namespace zad::remote {
namespace {

uint32_t CommitLv2(uint8_t failed) { return FhManTransCommitLv2(failed); }

uint32_t FilepiHook(FCB* first, FCB** last, uint8_t firstOfPass, uint8_t allow) {
  return FhManFilepi(first, last, firstOfPass, allow);
}
uint32_t UnlockHook(FCB* f) { return FhManUnlockD(f); }

// Turns the 1 or 0 of FhManOpenVor into the 0 or -1 that the stream hooks return.
int32_t StreamOpen(StreamHandle* h, const FmanagerInfo* rec, uint32_t mode, uint8_t create,
                   uint32_t* ctime, uint32_t* mtime) {
  return FhManOpenVor(h, rec, mode, create, ctime, mtime) == 1 ? 0 : -1;
}

// The entries are matched by position, so a reordering of the struct's fields must be followed
// here.
const TransRemoteOps kTrans{FhManTransStart,     FhManTransAddFcb, FhManTransSave,
                            FhManTransRestore,   FhManTransCommitLv1, CommitLv2,
                            FhManTransRollback};
const FilepiRemoteOps kFilepi{FilepiHook, FhManUnFilepi, UnlockHook};
const StreamRemoteOps kStream{StreamOpen, FhManIoRead, FhManIoWrite, FhManIoLseek, FhManIoClose};
const PrintRemoteOps kPrint{FhManSplOpen, FhManSplPut, FhManSplFlush, FhManSplClose, FhManOpenPfile};
const NameRemoteOps kNames{FhManErase, FhManRename, FhManFindFile, FhManPath, FhManCopyFile};

}  // namespace

// The tables are constants of static lifetime, so the registered pointers stay valid while the
// program runs.
void InstallServices() {
  TransSetRemoteOps(&kTrans);
  FilepiSetRemoteOps(&kFilepi);
  StreamSetRemoteOps(&kStream);
  NameSetRemoteOps(&kNames);
  PrintSetRemoteOps(&kPrint);
}

}  // namespace zad::remote
