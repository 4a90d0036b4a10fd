// Data-manager sessions: the logon with its key exchange and client
// information, one shared connection per address with reference counting,
// the logoff at the last reference, keep-alive messages driven by the host,
// batched CLOSEs, and the shutdown calls for a process or a child process.
//
// Which key a frame travels under: the logon 0x5002 and its answers, and the
// resume request 0x500E, go in clear; from the client information 0x5007 on
// every frame uses the public key, and after its acknowledgement the logon
// key when the server asks for it (flag 0x4). The logon key value and the
// session identifier are never logged nor put into an error text.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/dmname.h"
#include "core/host.h"
#include "core/prologue.h"
#include "remote/conn.h"
#include "remote/session.h"

using namespace zad;
using namespace zad::remote;

extern "C" {
// Keeps the process's data-manager connections in one linked list in the global data.
// LogonToFileManager returns a live connection for the address or builds, negotiates and lists a
// new one; LogoffFromFileManager drops a reference and tears the connection down when none is left
// and nothing asks to keep it. CLOSE requests may wait in a queue on the connection, which is
// flushed when the connection is logged on again, at its last logoff, by the keep-alive checks or
// when it is full. The keep-alive, suspend and reset calls walk the same list and pass over dead
// connections before sending their own messages.
uint8_t gFastDataManagerShutdown = 1;
}

namespace {

constexpr uint32_t kOpLogon = 0x5002;
constexpr uint32_t kOpLogoff = 0x5003;
constexpr uint32_t kOpClientInfo = 0x5007;
constexpr uint32_t kOpProgramName = 0x5009;
constexpr uint32_t kOpKeepAlive = 0x500A;
constexpr uint32_t kOpKeepAliveSuspended = 0x5010;
constexpr uint32_t kOpBatchedCloses = 0x5073;
constexpr uint32_t kOpLogonAccepted = 0x5103;

// Host option bits of the global option word.
constexpr uint32_t kOptLoggedOn = 0x10;
constexpr uint32_t kOptProgramName1 = 0x80;
constexpr uint32_t kOptProgramName2 = 0x800;
constexpr uint32_t kOptResume1 = 0x2000;
constexpr uint32_t kOptResume2 = 0x10000;

// Server flags.
constexpr uint32_t kSrvProgramName = 0x40;
constexpr uint32_t kSrvKeepAlive = 0x80;
constexpr uint32_t kSrvResume = 0x200;
constexpr uint32_t kSrvLongWait = 0x400;
constexpr uint32_t kSrvSuspend = 0x1000;
constexpr uint32_t kSrvBatchClose = 0x400000;

// Can be null, which is why the callers test it before following it.
GlobalFhData* G() { return pGlobalFhData; }

bool KeepAliveOn() { return G() && (G()->options & kOptKeepAlive); }

// The keep-alive functions run with the host's keep-alive bit cleared, so
// that the event callback cannot start another exchange in between.
struct KeepAliveHold {
  // Just the one bit is remembered. The destructor ORs it back, so changes made meanwhile to other
  // option bits survive, and a bit that was clear stays clear.
  uint32_t had;
  KeepAliveHold() : had(G() ? G()->options & kOptKeepAlive : 0) {
    if (G()) G()->options &= ~kOptKeepAlive;
  }
  ~KeepAliveHold() {
    if (G()) G()->options |= had;
  }
};

void SetExt(const char* text) {
  if (G()) snprintf(G()->extErrorText, sizeof G()->extErrorText, "%s", text);
}

// A null text leaves the extended error text as it is, while an empty one clears it.
uint32_t Fail(uint32_t code, int32_t detail, const char* text) {
  SetErrCell(detail);
  if (text) SetExt(text);
  return code;
}

// The messages of a logon can change these four status fields of the user data. Saving them once
// and restoring them after the exchanges lets the statement that caused the logon keep its own
// status. Restore may be called as often as needed.
struct StatusSave {
  uint8_t b[4] = {};
  StatusSave() {
    if (UserData* u = pGlobalU) b[0] = u->beyondEof, b[1] = u->locked, b[2] = u->over, b[3] = u->truncated;
  }
  void Restore() const {
    if (UserData* u = pGlobalU) u->beyondEof = b[0], u->locked = b[1], u->over = b[2], u->truncated = b[3];
  }
};

void Unlink(FileManagerConn* c) {
  if (G() == nullptr) return;
  // p points at the link itself, so the head of the list needs no case of its own; a connection
  // that is not listed changes nothing.
  for (FileManagerConn** p = &G()->connections; *p; p = &(*p)->next)
    if (*p == c) {
      *p = c->next;
      break;
    }
}

void CloseSocket(FileManagerConn* c) {
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
}

// Does not touch the list: a connection that has been linked must go through Unlink first, or the
// list would point at freed memory.
void FreeConn(FileManagerConn* c) {
  CloseSocket(c);
  FreeConnBuffers(c);
  OsFree(c);
}

// Compares the whole structure, its padding bytes included.
bool SameAddr(const sockaddr_in& a, const sockaddr_in& b) { return memcmp(&a, &b, sizeof a) == 0; }

// Sends a request without data and ignores what comes back.
uint32_t SendSimple(FileManagerConn* c, uint32_t opcode) {
  StartRequest(c, opcode, 12);
  return DoSocketMsg(c, 0);
}

// Ends the session on the wire: logoff message (unless the host closes
// everything), socket closed, connection dead.
uint32_t EndSession(FileManagerConn* c) {
  uint32_t r = 0;
  if (!c->dead) {
    if (!(pGlobalU && pGlobalU->closeByLogoff)) {
      // Without this flag FhManTryReconnect refuses, so a broken line is not set up again merely
      // to log off.
      c->resume = 0;
      c->oneSlice = 1;
      r = SendSimple(c, kOpLogoff);
    }
    // The connection stays allocated and listed. Being marked dead, it is no longer matched by
    // LogonToFileManager, and its holders can still log off from it.
    CloseSocket(c);
    c->dead = 1;
  }
  return r;
}

uint32_t SendProgramName(FileManagerConn* c) {
  const char* name = pGlobalU ? pGlobalU->nameSlot : "";
  // sizeof looks at the type alone, so a null pGlobalU is not followed here.
  size_t n = strnlen(name, sizeof pGlobalU->nameSlot - 1);
  // Cuts the name so that the 12-byte header, the name and its zero fit msgSize.
  if (13 + n > c->msgSize) n = c->msgSize - 13;
  StartRequest(c, kOpProgramName, static_cast<uint32_t>(13 + n));
  memcpy(c->msgBuf + 12, name, n);
  c->msgBuf[12 + n] = 0;
  return DoSocketMsg(c, 0);
}

void FlushIfQueued(FileManagerConn* c) {
  if ((c->srvFlags & kSrvBatchClose) && c->closeCount) FileManagerFlushClose(c);
}

void SendKeepAlive(FileManagerConn* c) {
  const uint8_t suspended = c->kaSuspended;
  SendSimple(c, suspended ? kOpKeepAliveSuspended : kOpKeepAlive);
  c->kaSuspended = suspended;  // a keep-alive leaves the suspension as it was
}

// Connects the socket to the current address, moving on to the alternates of
// the primary address while it fails. false when none is left.
bool ConnectAny(FileManagerConn* c, uint32_t* altIndex) {
  for (;;) {
    if (connect(c->sock, reinterpret_cast<const sockaddr*>(&c->curAddr), sizeof c->curAddr) == 0)
      return true;
    // Takes errno at once, before the calls below can change it.
    VorSockSetError(errno);
    // The caller owns the index and it moves on with each try, so an alternate used up here is not
    // tried again when a later logon is refused.
    if (VorSockGetAltIp(&c->primaryAddr, &c->curAddr, G() ? G()->dmDefaultAlt : nullptr,
                        (*altIndex)++) != 0)
      return false;
    // A socket whose connect failed is not used again.
    CloseSocket(c);
    if (VorSockCreate(&c->sock, &c->localAddr, nullptr) != 0) {
      c->sock = -1;
      return false;
    }
  }
}

const char* KeyErrorText(int32_t r) {
  switch (r) {
    case kCryptNeedPublic: return "PUBLIC KEY Required!";
    case kCryptNeedDiridPublic: return "DIRID PUBLIC KEY Required!";
    case kCryptNeedLogon: return "LOGON KEY Required!";
    default: return "";
  }
}

// Without an encryption hook there is nothing to set up, and 0 counts as success. The flags travel
// in a pointer argument of the hook.
int32_t SetUpKeys(FileManagerConn* c, uint32_t flags) {
  GlobalFhData* g = G();
  if (g == nullptr || g->crypt == nullptr) return 0;
  return static_cast<int32_t>(g->crypt(reinterpret_cast<void*>(kCryptSetupFm), nullptr,
                                       reinterpret_cast<void*>(uintptr_t{flags}), &c->keys));
}

}  // namespace

namespace zad::remote {

void BuildClientInfo(FileManagerConn* c) {
  GlobalFhData* g = G();
  UserData* u = pGlobalU;
  const char* host = g && g->hostName ? g->hostName : nullptr;
  const char* user = g && g->userName ? g->userName : nullptr;
  // The length counts the closing zero, and 0 means there is no string. Longer names are cut to
  // 255 characters.
  const uint32_t hostLen = host ? static_cast<uint32_t>(strnlen(host, 255) + 1) : 0;
  const uint32_t userLen = user ? static_cast<uint32_t>(strnlen(user, 255) + 1) : 0;
  // The strings start at 100, followed by 21 bytes for the extensions and the separator. With host
  // "pc1" and user "ann", both lengths are 4 and len is 134: host at 100, user at 104, extensions
  // at 108 to 127, separator at 128.
  const uint32_t len = 104 + hostLen + userLen + 22;
  StartRequest(c, kOpClientInfo, len);
  uint8_t* m = c->msgBuf;
  if (g) {
    Put32(m + 12, g->options);
    Put32(m + 16, g->logonKey[0]);
    Put32(m + 20, g->logonKey[1]);
    Put32(m + 32, g->idxLockTimeout[1]);
    Put32(m + 36, g->handOffCount);
    const uint8_t opts[8] = {g->opt1, g->optNoRead, g->opt3, g->optNoShareNFDefault,
                             g->opt5, g->optNaming, g->optEorAuto, g->opt8};
    memcpy(m + 61, opts, 8);
    m[69] = g->chkDrn;
    m[83] = g->defaultEor;
    m[84] = g->transLevel;
  }
  Put32(m + 24, hostLen);
  Put32(m + 28, userLen);
  // Equals the tail after the strings: five extensions of 4 bytes and one separator byte.
  Put32(m + 40, 21);
  if (u) {
    m[70] = u->lowerCaseNames;
    m[81] = u->clearOnOver;
    m[82] = u->recordMode;
  }
  uint8_t* p = m + 100;
  if (hostLen) {
    memcpy(p, host, hostLen - 1);
    p[hostLen - 1] = 0;
    p += hostLen;
  }
  if (userLen) {
    memcpy(p, user, userLen - 1);
    p[userLen - 1] = 0;
    p += userLen;
  }
  for (int i = 0; i < 5; ++i, p += 4)
    if (u) memcpy(p, u->defaultExt[i], 4);
  *p = u ? static_cast<uint8_t>(u->extSeparator) : 0;
}

}  // namespace zad::remote

extern "C" {

uint32_t FhManSendClientInfo(FileManagerConn* c) {
  BuildClientInfo(c);
  return DoSocketMsg(c, 0);
}

// Returns a connection carrying one reference, which the caller gives back with
// LogoffFromFileManager, or null with the code in *error. An existing connection is reused without
// any logon message. A new one goes through connect and logon, trying alternates, then key setup
// and client information.
FileManagerConn* LogonToFileManager(FmanagerInfo* rec, uint32_t* error) {
  *error = 0;
  GlobalFhData* g = G();
  if (g == nullptr) {
    *error = kErrDmTransport;
    return nullptr;
  }
  if (FmiSignature(rec->raw) == 0) {
    *error = Fail(kErrDmProtocol, 2, nullptr);
    return nullptr;
  }
  if (FmiFamily(rec) != kFmiFamily) {
    *error = Fail(kErrDmProtocol, 1, nullptr);
    return nullptr;
  }
  if (VorSockStartup(0) != 0) {
    *error = FhManSetSocketError(6, nullptr, nullptr);
    return nullptr;
  }
  sockaddr_in server;
  const std::string port = std::to_string(FmiPort(rec));
  if (VorSockResolveAddr(&server, FmiHost(rec), port.c_str(), kDmDefaultPort) != 0) {
    *error = FhManSetSocketError(7, nullptr, nullptr);
    return nullptr;
  }
  // Both addresses are compared, so a connection that has moved to an alternate is found under its
  // primary address as well. Dead ones are passed over and a new connection is built beside them.
  for (FileManagerConn* c = g->connections; c; c = c->next)
    if (!c->dead && (SameAddr(c->primaryAddr, server) || SameAddr(c->curAddr, server))) {
      ++c->refCount;
      // The queued CLOSEs go out before the new statement, which might otherwise find those files
      // still open.
      FlushIfQueued(c);
      return c;
    }
  // With logonByte 1 a second address is refused as long as the list holds any connection.
  if (g->logonByte == 1 && g->connections) {
    *error = Fail(kErrDmTransport, 13, nullptr);
    return nullptr;
  }
  FileManagerConn* c = static_cast<FileManagerConn*>(OsMalloc(sizeof(FileManagerConn)));
  if (c == nullptr) {
    *error = Fail(kErrDmTransport, 1, "Out Of Memory");
    return nullptr;
  }
  memset(c, 0, sizeof *c);
  // The memset left 0 here, which is a valid descriptor; -1 is what marks no socket.
  c->sock = -1;
  if (!AllocConnBuffers(c)) {
    OsFree(c);
    *error = Fail(kErrDmTransport, 1, "Out Of Memory");
    return nullptr;
  }
  // When the configured local address does not resolve, a zeroed one leaves the choice of address
  // and port to the system.
  if (VorSockResolveAddr(&c->localAddr, g->localAddress, "0", 0) != 0) {
    c->localAddr = sockaddr_in{};
    c->localAddr.sin_family = AF_INET;
  }
  c->primaryAddr = c->curAddr = server;
  const StatusSave status;

  uint32_t altIndex = 0;
  uint32_t result = 0;
  for (;;) {
    // True on the first round and again after a refused logon, whose socket is closed below.
    if (c->sock < 0 && VorSockCreate(&c->sock, &c->localAddr, nullptr) != 0) {
      c->sock = -1;
      *error = FhManSetSocketError(8, nullptr, nullptr);
      FreeConn(c);
      return nullptr;
    }
    if (!ConnectAny(c, &altIndex)) {
      *error = FhManSetSocketError(5, nullptr, nullptr);
      FreeConn(c);
      return nullptr;
    }
    c->keys.mode = kKeyModeNone;  // the logon travels in clear
    StartRequest(c, kOpLogon, 60);
    Put32(c->msgBuf + 12, 9701);
    Put32(c->msgBuf + 16, 9001);
    Put32(c->msgBuf + 20, g->clientId);
    g->options |= kOptLoggedOn;
    result = DoSocketMsg(c, 1);
    if (result == 0) {
      // The reply is fetched separately here, so that each kind of receive failure gets its own
      // error code and text.
      int32_t r = FhManRecvMsg(c, 0);
      if (r == -1) result = FhManSetSocketError(9, c, nullptr);
      else if (r == -2) result = FhManSetSocketError(14, c, "Connection Lost Error!");
      else if (r == -3) result = kErrDmProtocol;
      else if (r < 0) result = FhManSetSocketError(16, c, "Bad Message Size Error!");
      else if (Get32(c->msgBuf + kOffOpcode) == kOpError) result = TakeErrorReply(c, true);
    }
    // Restored after each attempt, before a further one or the error return.
    status.Restore();
    // A good exchange is not enough: the opcode must be the acceptance as well.
    if (result == 0 && Get32(c->msgBuf + kOffOpcode) == kOpLogonAccepted) break;
    // Not accepted here: the next alternate, on a new socket.
    if (VorSockGetAltIp(&c->primaryAddr, &c->curAddr, g->dmDefaultAlt, altIndex++) == 0) {
      CloseSocket(c);
      continue;
    }
    if (result == 0) {
      // An answer that is neither acceptance nor refusal: the session is ended.
      c->oneSlice = 1;
      SendSimple(c, kOpLogoff);
      status.Restore();
      result = Fail(kErrDmTransport, 12, "");
    }
    *error = result;  // with the detail and texts of the failure
    FreeConn(c);
    return nullptr;
  }

  // Listed only once the logon is accepted. Failures before this point just free c; from here on
  // it has to be unlinked too, which drop does.
  c->next = g->connections;
  g->connections = c;
  c->refCount = 1;
  c->logonResult = Get32(c->msgBuf + 12);
  c->srvFlags = Get32(c->msgBuf + 20);
  // The server's value is in tenths of the unit used here: 600 becomes 60. Anything below 10
  // becomes 0, which rules out resuming below.
  c->keepAliveSecs = Get32(c->msgBuf + 24) / 10;
  c->sessionId[0] = Get32(c->msgBuf + 28);
  c->sessionId[1] = Get32(c->msgBuf + 32);
  c->resumeWait = (c->srvFlags & kSrvLongWait) ? 180 : 0;
  const uint32_t f = c->srvFlags, o = g->options;
  // Resuming needs kOptResume1, a server that takes keep-alives and a nonzero interval. On top of
  // that the server must offer kSrvResume, or kSrvSuspend together with kOptResume2.
  c->resume = ((f & kSrvResume) || ((f & kSrvSuspend) && (o & kOptResume2))) && (o & kOptResume1) &&
              (f & kSrvKeepAlive) && c->keepAliveSecs != 0;

  // Gives up a connection that is already listed, without a logoff message. c is freed afterwards,
  // so it may only be used as the last step, as a return.
  auto drop = [&](uint32_t code) {
    Unlink(c);
    FreeConn(c);
    *error = code;
    return nullptr;
  };
  c->keys.mode = kKeyModePublic;
  // The first setup uses the public key flag alone, for the client information; the second, after
  // its reply, uses the flags the server sent.
  if (int32_t k = SetUpKeys(c, kSrvPublicKey)) return drop(Fail(kErrDmProtocol, 31, KeyErrorText(k)));
  result = FhManSendClientInfo(c);
  status.Restore();
  if (result != 0) return drop(result);
  if (int32_t k = SetUpKeys(c, c->srvFlags)) return drop(Fail(kErrDmProtocol, 31, KeyErrorText(k)));
  // msgBuf still holds the reply to the client information, since no other message has been sent.
  const uint32_t op = Get32(c->msgBuf + kOffOpcode);
  if (op != kOpAck && op != kOpError) return drop(Fail(kErrDmProtocol, 32, "DIRID PUBLIC KEY Conflict!"));
  if ((f & kSrvProgramName) && (o & (kOptProgramName1 | kOptProgramName2))) {
    // The result is ignored: a server that refuses the program name does not undo the logon.
    SendProgramName(c);
    status.Restore();
  }
  // A last traffic time of 0 looks long past, so the next FhCheckKeepAlive sends to this
  // connection.
  if ((f & kSrvKeepAlive) && (o & kOptKeepAlive)) c->lastTraffic = 0;
  return c;
}

// A connection without references is taken down, unless keepConnections is 1; then it stays listed
// and the next logon to its address picks it up. The caller must not use c after giving up its
// reference.
uint32_t LogoffFromFileManager(FileManagerConn* c) {
  if (c == nullptr) return 0;
  // The test keeps the unsigned count from wrapping when it is already 0, as for kept connections.
  if (c->refCount) --c->refCount;
  // The queue is flushed while the session still stands, as the server could not receive it after
  // the logoff.
  if (c->refCount == 0 && c->closeCount) FileManagerFlushClose(c);
  if (c->refCount || (pGlobalU && pGlobalU->keepConnections == 1)) return 0;
  const uint32_t r = EndSession(c);
  Unlink(c);
  FreeConn(c);
  // The transport buffers are released only when no connection is left in the list.
  if (G() && G()->connections == nullptr) FreeTransportBuffers();
  return r;
}

uint32_t FileManagerFlushClose(FileManagerConn* c) {
  if (c->closeCount == 0) return 0;
  const uint32_t n = c->closeCount;
  StartRequest(c, kOpBatchedCloses, (n + 51) * 8);
  Put32(c->msgBuf + 12, n);
  for (uint32_t i = 0; i < n; ++i) {
    // Each entry is an opcode and a handle, 8 bytes from offset 16: entry 2 lies at 32 and 36.
    Put32(c->msgBuf + 16 + 8 * i, c->closeOps[i]);
    Put32(c->msgBuf + 20 + 8 * i, c->closeHandles[i]);
  }
  // Reset before the exchange, so CLOSEs whose message fails are not sent a second time.
  c->closeCount = 0;
  return DoSocketMsg(c, 0);
}

// A result of 0 means queued, not closed; an error of the server shows up at the flush. When a
// full queue has to be flushed first and that fails, the new CLOSE is not queued and the code is
// returned.
uint32_t FileManagerBufferClose(FileManagerConn* c, uint32_t opcode, uint32_t handle) {
  if (c->closeCount >= kDmMaxBatchedCloses)
    if (uint32_t r = FileManagerFlushClose(c)) return r;
  // The age of the oldest entry counts: FhCheckKeepAlive flushes the queue once it is more than 2
  // seconds old.
  if (c->closeCount == 0) c->closeFirstTime = NowSeconds();
  c->closeOps[c->closeCount] = opcode;
  c->closeHandles[c->closeCount] = handle;
  ++c->closeCount;
  return 0;
}

void FhCheckKeepAlive(void) {
  GlobalFhData* g = G();
  if (g == nullptr) return;
  const uint32_t now = NowSeconds();
  for (FileManagerConn* c = g->connections; c; c = c->next)
    if ((c->srvFlags & kSrvBatchClose) && c->closeCount && now - c->closeFirstTime > 2)
      FileManagerFlushClose(c);
  // The queued CLOSEs above are flushed even with keep-alives switched off; only the messages
  // below depend on the option.
  if (!KeepAliveOn()) return;
  KeepAliveHold hold;
  for (FileManagerConn* c = g->connections; c; c = c->next)
    if ((c->srvFlags & kSrvKeepAlive) && !c->dead && now - c->lastTraffic > 30) SendKeepAlive(c);
}

void FhSendKeepAliveToAllDirid(void) {
  if (!KeepAliveOn()) return;
  KeepAliveHold hold;
  for (FileManagerConn* c = G()->connections; c; c = c->next)
    if ((c->srvFlags & kSrvKeepAlive) && !c->dead) SendKeepAlive(c);
}

void FhSendKeepAliveToOneDirid(FileManagerConn* c) {
  if (!KeepAliveOn() || c == nullptr) return;
  KeepAliveHold hold;
  if ((c->srvFlags & kSrvSuspend) && !c->dead) SendKeepAlive(c);
}

}  // extern "C"

namespace {

// The suspend calls: queued CLOSEs flushed, then a 0x5010 to every live
// connection that takes keep-alive and suspend messages. longForm: the
// long suspension, which marks the connection suspended and skips one that
// is already, unless forced.
void Suspend(bool longForm, bool force) {
  GlobalFhData* g = G();
  if (g == nullptr) return;
  // The long form does nothing, not even the flush, unless filepiWaits is set.
  if (longForm && !g->filepiWaits) return;
  for (FileManagerConn* c = g->connections; c; c = c->next) FlushIfQueued(c);
  if ((pGlobalU && pGlobalU->filepiList) || !KeepAliveOn()) return;
  KeepAliveHold hold;
  for (FileManagerConn* c = g->connections; c; c = c->next) {
    // Both flags must be there: a server with only one of them gives an unequal result and is
    // skipped.
    if ((c->srvFlags & (kSrvKeepAlive | kSrvSuspend)) != (kSrvKeepAlive | kSrvSuspend) || c->dead)
      continue;
    if (longForm && c->kaSuspended && !force) continue;
    const uint8_t was = c->kaSuspended;
    const uint32_t r = SendSimple(c, kOpKeepAliveSuspended);
    c->lastTraffic = 0;
    // The long form marks the connection only if the message went through; in the other cases the
    // earlier mark is put back, as the exchange may have changed it.
    c->kaSuspended = longForm ? (r == 0 ? 1 : was) : was;
  }
}

}  // namespace

extern "C" {

void FhSuspendKeepAlive(void) { Suspend(false, false); }

void FhSuspendKeepAliveLong(uint8_t force) { Suspend(true, force != 0); }

// Sends the plain keep-alive to suspended connections. Unlike SendKeepAlive it does not put
// kaSuspended back, so whatever the exchange does to the mark stands.
void FhSuspendKeepAliveClear(void) {
  GlobalFhData* g = G();
  if (g == nullptr) return;
  for (FileManagerConn* c = g->connections; c; c = c->next) FlushIfQueued(c);
  if (!KeepAliveOn()) return;
  KeepAliveHold hold;
  for (FileManagerConn* c = g->connections; c; c = c->next)
    if (c->kaSuspended && (c->srvFlags & kSrvKeepAlive) && !c->dead) SendSimple(c, kOpKeepAlive);
}

// Gives the shortest interval among the live, unsuspended connections, or 0 when there is none:
// intervals of 60, 30 and 0 give 30.
uint32_t FhGetKeepAliveTime(void) {
  if (!KeepAliveOn()) return 0;
  uint32_t best = 0;
  for (FileManagerConn* c = G()->connections; c; c = c->next)
    if ((c->srvFlags & kSrvKeepAlive) && !c->dead && !c->kaSuspended && c->keepAliveSecs &&
        (best == 0 || c->keepAliveSecs < best))
      best = c->keepAliveSecs;
  return best;
}

// A result of -1 means keep-alives are off, which sets it apart from 0, where they are on and no
// connection is suspended.
int32_t FhGetKeepAliveSuspendCount(void) {
  if (!KeepAliveOn()) return -1;
  int32_t n = 0;
  for (FileManagerConn* c = G()->connections; c; c = c->next)
    if ((c->srvFlags & kSrvKeepAlive) && c->kaSuspended) ++n;
  return n;
}

// Connections without references are logged off completely. With keep 0 and the fast shutdown on,
// those still in use are ended on the wire but stay listed as dead, because their holders still
// point at them; each is freed at its last logoff.
void FhDMKeepActiveLogoffEx(uint8_t keep, uint8_t child) {
  GlobalFhData* g = G();
  UserData* u = pGlobalU;
  if (g == nullptr) return;
  const uint8_t remembered = keep && u ? u->keepConnections : 0;
  // While this is 1, LogoffFromFileManager would leave unreferenced connections open. The old
  // value returns at the end only if keep is set.
  if (u) u->keepConnections = 0;
  for (FileManagerConn* c = g->connections; c;) {
    // Read ahead, because the logoff may free c.
    FileManagerConn* next = c->next;
    if (c->refCount == 0) {
      LogoffFromFileManager(c);
    } else if (!keep && gFastDataManagerShutdown && !c->dead) {
      EndSession(c);
      if (child) c->childShutdown = 1;
    }
    c = next;
  }
  if (u) u->keepConnections = remembered;
}

void FhDMKeepActiveLogoff(uint8_t keep) { FhDMKeepActiveLogoffEx(keep, 0); }

// Sends the client information again so that changed options reach the live servers. Failures are
// ignored and the result is 0.
uint32_t FhResetGlobalData(void) {
  if (G() == nullptr) return 0;
  for (FileManagerConn* c = G()->connections; c; c = c->next)
    if (!c->dead) FhManSendClientInfo(c);
  return 0;
}

void FhResetProgramName(void) {
  if (G() == nullptr) return;
  for (FileManagerConn* c = G()->connections; c; c = c->next)
    if ((c->srvFlags & kSrvProgramName) && !c->dead) SendProgramName(c);
}

}  // extern "C"
