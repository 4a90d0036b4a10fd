// Files by name on a data manager (ERASE, RENAME, FINDFILE, PATH) and file
// copies with one or both sides on a data manager.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"
#include "core/filename_ops.h"
#include "core/global.h"
#include "core/host.h"
#include "core/names.h"
#include "core/prologue.h"
#include "remote/man_svc.h"
#include "remote/session.h"

namespace zad::remote {
namespace {

// Carries out file statements by name against a data manager and copies files whose source, target
// or both lie on one. ERASE, RENAME, FINDFILE and PATH share one path: NameLogon gets a counted
// connection, ServerName puts the name into the server's form, Begin starts a request in the
// connection's msgBuf, one exchange follows, and Done gives the connection back. The reply arrives
// in that same msgBuf, so it has to be read before the next request or the logoff. A copy between
// different places opens a source and a target side and moves blocks between them, while a copy
// within one data manager is a single request.
constexpr uint32_t kOpErase = 0x5064, kOpRename = 0x5065, kOpFindFile = 0x5066, kOpPath = 0x5069;
constexpr uint32_t kRepFindFile = 0x5162, kRepPath = 0x5165;
constexpr uint32_t kOpCopyInside = 0x5090, kOpCopyOpen = 0x5091, kOpCopyGet = 0x5092,
                   kOpCopyPut = 0x5093, kOpCopyEnd = 0x5094, kRepCopyBlock = 0x5190;
constexpr uint32_t kSrvNamesAsGiven = 0x10000, kSrvPath = 0x20000;
constexpr uint8_t kExpandFlags = 129;  // the name layer's flag byte for these names
// ServerName takes no size argument and writes up to this many bytes, so the buffers handed to it
// must be this large.
constexpr uint32_t kExpandRoom = 1000;
// In a FINDFILE reply this stands in place of a record length; as int32_t it becomes -1.
constexpr uint32_t kNothing = 0xFFFFFFFFu;

// The name of rec as it goes to the server, into out (kExpandRoom bytes):
// false when it cannot be expanded (the error names it; the caller logs off).
bool ServerName(const FileManagerConn* c, const FmanagerInfo* rec, char* out) {
  // Such a server gets the name unexpanded; snprintf ends it within kExpandRoom, at 999 characters
  // at most.
  if (c->srvFlags & kSrvNamesAsGiven) {
    snprintf(out, kExpandRoom, "%s", FmiFileName(rec));
    return true;
  }
  // Here a nonzero result means the name was expanded, and 0 leads to the error path below.
  if (FhParseFN4Macro(rec, nullptr, kExpandFlags, out, kExpandRoom) != 0) return true;
  // A statement by name has no FCB, so the failing name is recorded under kNoFcb.
  FhMoveNameToUFcbName(kNoFcb, FmiFileName(rec));
  pGlobalU->lastErrFcb = kNoFcb;
  return false;
}

// Starts a request of len bytes: false when the buffer cannot hold it.
bool Begin(FileManagerConn* c, uint32_t op, uint32_t len) {
  // The room is checked first, so on false no request has been started and the caller only has to
  // report and log off.
  if (!RequestRoom(c, len)) return false;
  StartRequest(c, op, len);
  return true;
}

// Logs on for a statement by name: the connection, or null with *err set.
FileManagerConn* NameLogon(const FmanagerInfo* rec, uint32_t* err) {
  // Clears the text of an earlier statement, so that it cannot be taken for an error of this one.
  pGlobalFhData->extErrorText[0] = 0;
  *err = 0;
  return LogonToFileManager(const_cast<FmanagerInfo*>(rec), err);
}

// The argument r is evaluated before the body runs, so Done(c, DoSocketMsg(c, 0)) finishes the
// exchange and only then logs off. The logoff may free c, so nothing may touch the connection or
// its msgBuf afterwards. The logoff's own result is dropped in favour of r.
uint32_t Done(FileManagerConn* c, uint32_t r) {
  LogoffFromFileManager(c);
  return r;
}

}  // namespace
}  // namespace zad::remote

using namespace zad;
using namespace zad::remote;

extern "C" {

uint32_t FhManErase(const FmanagerInfo* rec, uint8_t arg) {
  uint32_t err;
  FileManagerConn* c = NameLogon(rec, &err);
  if (c == nullptr) return err;
  char name[kExpandRoom];
  if (!ServerName(c, rec, name)) return Done(c, kErrBadName);
  const auto n = static_cast<uint32_t>(strlen(name));
  // The 14 bytes are the 12-byte header, arg and the closing zero. For "A.DAT", n is 5 and the
  // frame 19 bytes: arg at 12, the name at 13 to 17, the zero at 18.
  if (!Begin(c, kOpErase, 14 + n)) return Done(c, FhManSetSocketError(1, c, "Out Of Memory"));
  c->msgBuf[12] = arg;
  memcpy(c->msgBuf + 13, name, n + 1);
  return Done(c, DoSocketMsg(c, 0));
}

// Both names go to the data manager named by rec; newName is not examined for an address of its
// own. A null newName becomes an empty name when the server takes names as given, and is refused
// with kErrBadName otherwise.
uint32_t FhManRename(const FmanagerInfo* rec, const char* newName) {
  uint32_t err;
  FileManagerConn* c = NameLogon(rec, &err);
  if (c == nullptr) return err;
  char first[kExpandRoom], second[kExpandRoom];
  if (!ServerName(c, rec, first)) return Done(c, kErrBadName);
  if (c->srvFlags & kSrvNamesAsGiven) {
    snprintf(second, sizeof second, "%s", newName ? newName : "");
  } else if (newName == nullptr || FhParseFN(newName, nullptr, kExpandFlags, second, kExpandRoom) == 0) {
    FhMoveNameToUFcbName(kNoFcb, newName ? newName : "");
    pGlobalU->lastErrFcb = kNoFcb;
    return Done(c, kErrBadName);
  }
  // n1 counts the closing zero and n2 does not. With "A" and "BC", n1 is 2 and n2 is 2: the first
  // name fills 16 and 17, the second starts at 18 with its zero at 20. Word 3 carries n1, which
  // tells where the second name starts.
  const auto n1 = static_cast<uint32_t>(strlen(first)) + 1;
  const auto n2 = static_cast<uint32_t>(strlen(second));
  if (!Begin(c, kOpRename, 20 + n1 + n2)) return Done(c, FhManSetSocketError(1, c, "Out Of Memory"));
  Put32(c->msgBuf + kOffWord3, n1);
  memcpy(c->msgBuf + 16, first, n1);
  memcpy(c->msgBuf + 16 + n1, second, n2 + 1);
  return Done(c, DoSocketMsg(c, 0));
}

// Returns the length of the record copied to out, -1 when the server reports none, or the negated
// error code. The caller's out must hold kFindRecordMax bytes.
int32_t FhManFindFile(const FmanagerInfo* rec, uint8_t* out, uint32_t arg) {
  uint32_t err;
  FileManagerConn* c = NameLogon(rec, &err);
  if (c == nullptr) return -static_cast<int32_t>(err);
  char name[kExpandRoom];
  if (!ServerName(c, rec, name)) return -static_cast<int32_t>(Done(c, kErrBadName));
  const auto n = static_cast<uint32_t>(strlen(name));
  if (!Begin(c, kOpFindFile, 20 + n))
    return -static_cast<int32_t>(Done(c, FhManSetSocketError(1, c, "Out Of Memory")));
  Put32(c->msgBuf + kOffWord3, arg);
  memcpy(c->msgBuf + 16, name, n + 1);
  const uint32_t r = DoSocketMsg(c, 0);
  if (r != 0) {
    if (r == kErrBadName) pGlobalU->lastErrFcb = kNoFcb;
    return -static_cast<int32_t>(Done(c, r));
  }
  const uint32_t len = ReplyLength(c);
  // A frame under 16 bytes has no complete word 3, and len - 16 below would wrap around to a huge
  // unsigned bound.
  if (ReplyOp(c) != kRepFindFile || len < 16) return -static_cast<int32_t>(Done(c, kErrOs));
  const uint32_t got = Get32(c->msgBuf + kOffWord3);
  // Tested before the range check, which would otherwise refuse this value as an impossible
  // length.
  if (got == kNothing) return static_cast<int32_t>(Done(c, kNothing));
  // A record longer than the frame or than the caller's record is refused.
  if (got > len - 16 || got > kFindRecordMax) return -static_cast<int32_t>(Done(c, kErrOs));
  memcpy(out, c->msgBuf + 16, got);
  return static_cast<int32_t>(Done(c, got));
}

// *outLength is the size of out on entry and the number of bytes delivered on return. A null
// outLength counts as no room, so nothing is written to out. The error returns leave *outLength as
// it was.
uint32_t FhManPath(const FmanagerInfo* rec, uint32_t selector, char* out, uint32_t* outLength) {
  uint32_t err;
  FileManagerConn* c = NameLogon(rec, &err);
  if (c == nullptr) return err;
  if (!(c->srvFlags & kSrvPath)) {
    // The logoff comes before errno is set, because its message exchange and close may change
    // errno.
    Done(c, 0);
    errno = EDOM;
    SetErrCell(EDOM);
    return kErrDmProtocol;
  }
  char name[kExpandRoom];
  if (!ServerName(c, rec, name)) return Done(c, kErrBadName);
  const auto n = static_cast<uint32_t>(strlen(name));
  const uint32_t room = outLength ? *outLength : 0;
  if (!Begin(c, kOpPath, 24 + n)) return Done(c, FhManSetSocketError(1, c, "Out Of Memory"));
  Put32(c->msgBuf + kOffWord3, selector);
  Put32(c->msgBuf + kOffWord4, room);
  memcpy(c->msgBuf + 20, name, n + 1);
  const uint32_t r = DoSocketMsg(c, 0);
  if (r != 0) {
    // Keeps the errno of the failed exchange over the logoff, which may overwrite it.
    const int e = errno;
    Done(c, 0);
    errno = e;
    return r;
  }
  uint32_t got = 0;
  // A reply with another opcode or without a complete word 3 counts as an empty result, and the
  // call still returns 0.
  if (ReplyOp(c) == kRepPath && ReplyLength(c) >= 16) {
    got = Get32(c->msgBuf + kOffWord3);
    // Never more than the frame carries nor than the caller's buffer holds.
    if (got > ReplyLength(c) - 16 || got > room || (got && out == nullptr)) got = 0;
    if (got) memcpy(out, c->msgBuf + 16, got);
    // The zero is added only where there is room for it. With room 8, a 5-byte path gets its zero
    // at out[5], but an 8-byte one fills the buffer without any, so the caller has to go by
    // *outLength.
    if (got < room && out) out[got] = 0;
  }
  if (outLength) *outLength = got;
  // The server keeps state for the directory statements: the connection
  // must outlive the last logoff.
  if (c->msgBuf[kOffStatus + 2] == 0 &&
      (selector == 1 || selector == 6 || selector == 7 || selector == 8))
    pGlobalU->keepConnections = 1;
  // With keepConnections at 1 this logoff lowers the count but leaves the connection open and
  // listed, even at count 0.
  return Done(c, 0);
}

}  // extern "C"

namespace zad::remote {
namespace {

// One side of a copy: a data-manager connection or a local descriptor.
struct CopySide {
  // A non-null conn stands for one logon reference, which EndSide gives back.
  FileManagerConn* conn = nullptr;
  int fd = -1;
  bool opened = false;  // remote: the server has the side open
};

// Works on a side in any state: one that was never opened, or has already been ended, has a null
// conn and fd -1, so nothing happens. The end message is sent only when the server opened the
// side, and its result is ignored so that the caller keeps its first failure.
void EndSide(CopySide* s) {
  if (s->conn) {
    if (s->opened) {
      StartRequest(s->conn, kOpCopyEnd, 12);
      DoSocketMsg(s->conn, 0);
    }
    LogoffFromFileManager(s->conn);
    s->conn = nullptr;
  }
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}

// A local name with its path characters converted and the working
// directory of the host applied.
bool LocalName(const char* name, char* out) {
  const size_t n = strlen(name);
  // A name of kNameMax characters would leave no place for its closing zero.
  if (n >= kNameMax) return false;
  memcpy(out, name, n + 1);
  ChangeOsPathCharsInString(out);
  FhInsertQorCurDir(out, kNameMax);
  return true;
}

// Opens the source (target 0) or the target (target 1) on its server. On failure the connection
// stays logged on, and EndSide in the caller releases it.
uint32_t OpenRemoteSide(CopySide* s, const FmanagerInfo* rec, uint32_t block, uint8_t target) {
  char name[kExpandRoom];
  if (!ServerName(s->conn, rec, name)) return kErrBadName;
  const auto n = static_cast<uint32_t>(strlen(name));
  if (!Begin(s->conn, kOpCopyOpen, 20 + n)) return FhManSetSocketError(1, s->conn, "Out Of Memory");
  Put32(s->conn->msgBuf + kOffWord3, block);
  s->conn->msgBuf[16] = target;
  memcpy(s->conn->msgBuf + 17, name, n + 1);
  const uint32_t r = DoSocketMsg(s->conn, 0);
  if (r == 0) s->opened = true;
  return r;
}

// Moves the blocks: 0 or the first failure.
uint32_t CopyBlocks(CopySide* src, CopySide* dst, uint32_t block, uint8_t* buf) {
  // A count other than block marks the end. With block 1024, a file of 2500 bytes moves as 1024,
  // 1024 and 452; one of 2048 bytes needs a third read, which yields 0 and writes nothing.
  for (;;) {
    uint32_t count;
    if (src->conn) {
      StartRequest(src->conn, kOpCopyGet, 12);
      if (uint32_t r = DoSocketMsg(src->conn, 0)) return r;
      const uint32_t len = ReplyLength(src->conn);
      if (ReplyOp(src->conn) != kRepCopyBlock || len < 16) return kErrCopyFile;
      count = Get32(src->conn->msgBuf + kOffWord3);
      // The first test keeps the copy inside buf, the second inside the received frame.
      if (count > block || count > len - 16) return kErrCopyFile;
      memcpy(buf, src->conn->msgBuf + 16, count);
    } else {
      ssize_t got;
      do {
        got = read(src->fd, buf, block);
      } while (got < 0 && errno == EINTR);
      if (got < 0) return kErrCopyFile;
      count = static_cast<uint32_t>(got);
    }
    if (count > 0) {
      if (dst->conn) {
        // FhManCopyFile has made room for block + 30 bytes beforehand, and count is at most block,
        // so 19 + count fits without a check here.
        StartRequest(dst->conn, kOpCopyPut, 19 + count);
        Put32(dst->conn->msgBuf + kOffWord3, count);
        memcpy(dst->conn->msgBuf + 16, buf, count);
        if (uint32_t r = DoSocketMsg(dst->conn, 0)) return r;
      } else {
        uint32_t done = 0;
        while (done < count) {
          const ssize_t w = write(dst->fd, buf + done, count - done);
          if (w < 0 && errno == EINTR) continue;
          // A write that takes 0 bytes is a failure too; otherwise the loop could go on without
          // end.
          if (w <= 0) return kErrCopyFile;
          done += static_cast<uint32_t>(w);
        }
      }
    }
    if (count != block) return 0;
  }
}

}  // namespace
}  // namespace zad::remote

extern "C" {

// Bit 1 of sides says the source may be on a data manager, bit 2 the target; a name in which the
// scan finds no address loses its bit and is treated as local. A failed logon returns the negated
// code, later failures return it unnegated, and 0 means copied.
int32_t FhManCopyFile(const char* from, const char* to, uint32_t sides) {
  FmanagerInfo srcRec, dstRec;
  // The scan takes a writable pointer, so it works on copies and the caller's strings stay as they
  // are.
  std::string fw(from ? from : ""), tw(to ? to : "");
  if ((sides & 1) && FhScanForFmanagerInfo(fw.data(), &srcRec, nullptr, 0) != 1) sides &= ~1u;
  if ((sides & 2) && FhScanForFmanagerInfo(tw.data(), &dstRec, nullptr, 0) != 1) sides &= ~2u;
  uint32_t block = pGlobalFhData->copyBufSize ? pGlobalFhData->copyBufSize : 1024;
  // Leaves room in the largest frame for the fields in front of the data.
  if (block > kMaxFrame - 30) block = kMaxFrame - 30;
  CopySide src, dst;
  uint32_t err = 0;
  pGlobalFhData->extErrorText[0] = 0;
  if (sides & 1) {
    src.conn = LogonToFileManager(&srcRec, &err);
    if (src.conn == nullptr) return -static_cast<int32_t>(err);
  }
  if (sides & 2) {
    dst.conn = LogonToFileManager(&dstRec, &err);
    if (dst.conn == nullptr) {
      EndSide(&src);
      return -static_cast<int32_t>(err);
    }
  }
  // When a connection cannot hold a full block, both sides drop to 1024, since they share one
  // block size.
  for (FileManagerConn* c : {src.conn, dst.conn})
    if (c && !RequestRoom(c, block + 30)) block = 1024;
  // LogonToFileManager hands out the same connection for the same address, so equal pointers mean
  // one server.
  if (src.conn && src.conn == dst.conn) {
    // Both names on one data manager: it copies by itself.
    FileManagerConn* c = src.conn;
    // Two logons counted two references. This gives one back; the other keeps c valid until the
    // logoff below.
    LogoffFromFileManager(c);
    char a[kExpandRoom], b[kExpandRoom];
    uint32_t r = kErrBadName;
    if (ServerName(c, &srcRec, a) && ServerName(c, &dstRec, b)) {
      const auto n1 = static_cast<uint32_t>(strlen(a)) + 1;
      const auto n2 = static_cast<uint32_t>(strlen(b)) + 1;
      if (!Begin(c, kOpCopyInside, 20 + n1 + n2)) {
        r = FhManSetSocketError(1, c, "Out Of Memory");
      } else {
        Put32(c->msgBuf + kOffWord3, n1);
        memcpy(c->msgBuf + 16, a, n1);
        memcpy(c->msgBuf + 16 + n1, b, n2);
        // One reply stands for the whole copy, so the largest 32-bit wait value is passed.
        r = DoSocketMsgTimed(c, 0, 0xFFFFFFFFu);
      }
    }
    LogoffFromFileManager(c);
    return static_cast<int32_t>(r);
  }
  // The source is opened first: a source that cannot be read leaves an
  // existing target untouched.
  uint32_t r = 0;
  if (src.conn) {
    r = OpenRemoteSide(&src, &srcRec, block, 0);
  } else {
    char path[kNameMax];
    if (!LocalName(fw.c_str(), path) || fw.empty() ||
        (src.fd = open(path, O_RDONLY | O_CLOEXEC)) < 0)
      r = kErrCopyFile;
  }
  if (r == 0) {
    if (dst.conn) {
      r = OpenRemoteSide(&dst, &dstRec, block, 1);
    } else {
      char path[kNameMax];
      // O_TRUNC empties an existing target at this moment, so this must stay behind the successful
      // opening of the source.
      if (!LocalName(tw.c_str(), path) || tw.empty() ||
          (dst.fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)) < 0)
        r = kErrCopyFile;
    }
  }
  if (r == 0) {
    auto* buf = static_cast<uint8_t*>(OsMalloc(block));
    r = buf ? CopyBlocks(&src, &dst, block, buf) : kErrNoMemory;
    OsFree(buf);
  }
  // Both sides are ended whether or not the copy succeeded, which also closes a source whose
  // target could not be opened.
  EndSide(&src);
  EndSide(&dst);
  return static_cast<int32_t>(r);
}

}  // extern "C"
