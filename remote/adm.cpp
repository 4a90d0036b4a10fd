// Administrator sessions: logon with the administrator keys, information
// requests and commands carrying two blocks each, buffer-size exchanges and
// logoff. Frames are compressed (LZO1X-1) when that shortens them and
// encrypted from byte 4 with the session's key set.
#include "remote/adm.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/global.h"
#include "core/host.h"
#include "remote/conn.h"

using namespace zad::remote;

namespace {

GlobalFhData* G() { return pGlobalFhData; }

void SetCell(int32_t v) {
  // The cell is optional: without a host block or a cell, the error detail is dropped and callers
  // see just the return value.
  if (G() && G()->errCell) *G()->errCell = v;
}

// The hook takes pointers, so the operation code and the byte count travel as pointer values, not
// as addresses. With no hook installed the bytes stay as they are.
void Crypt(AdmSession* s, uintptr_t op, uint8_t* buf, uint32_t n) {
  if (G() && G()->crypt && n)
    G()->crypt(reinterpret_cast<void*>(op), buf, reinterpret_cast<void*>(uintptr_t{n}), &s->keys);
}

uint32_t FrameLen(const AdmSession* s) { return Get32(s->msgBuf) & kAdmLenMask; }
uint32_t Code(const AdmSession* s) { return Get32(s->msgBuf + 4); }
// Word 2 of the reply, or 0 when the reply has none.
uint32_t Word2(const AdmSession* s) { return FrameLen(s) >= 12 ? Get32(s->msgBuf + 8) : 0; }

// The buffer must already hold len bytes. Clearing them first makes each word the caller leaves
// unset go out as zero, and it wipes the last reply, which lives in the same buffer.
void Start(AdmSession* s, uint32_t code, uint32_t len) {
  memset(s->msgBuf, 0, len);
  Put32(s->msgBuf, len);
  Put32(s->msgBuf + 4, code);
}

// Also takes a half-built session: a socket of -1 and null buffers are skipped. It does not unlink
// the session from the host's list; FhAdmLogoff does that first.
void FreeSession(AdmSession* s) {
  if (s->sock >= 0) close(s->sock);
  if (s->msgBuf) OsFree(s->msgBuf);
  if (s->lzoBuf) OsFree(s->lzoBuf);
  OsFree(s);
}

uint32_t SendSimple(AdmSession* s, uint32_t code, uint32_t len, uint32_t word2) {
  Start(s, code, len);
  if (len >= 12) Put32(s->msgBuf + 8, word2);
  return AdmSendMsg(s);
}

// An information request or command: the two words and the two blocks.
uint32_t SendBlocks(AdmSession* s, uint32_t code, uint32_t w1, uint32_t w2, const void* b1,
                    uint32_t l1, const void* b2, uint32_t l2) {
  // The sum is 64-bit so that two large block lengths cannot wrap. 24 bytes of header and 4 zero
  // bytes at the end make the 28: with l1 = 10 and l2 = 6 the frame is 44 bytes, the blocks start
  // at 24 and 34, and bytes 40-43 stay zero.
  const uint64_t len = 28ull + l1 + l2;
  // Growing comes before Start, because the size exchange uses the message buffer for its own
  // frames.
  if (len > kAdmLenMask || AdmEnsureMsgBuffer(s, static_cast<uint32_t>(len), 1) != 0) {
    SetCell(kAdmNoMemory);
    return kAdmNoMemory;
  }
  Start(s, code, static_cast<uint32_t>(len));
  Put32(s->msgBuf + 8, w1);
  Put32(s->msgBuf + 12, w2);
  Put32(s->msgBuf + 16, l1);
  Put32(s->msgBuf + 20, l2);
  if (l1) memcpy(s->msgBuf + 24, b1, l1);
  if (l2) memcpy(s->msgBuf + 24 + l1, b2, l2);
  uint32_t r = AdmSendMsg(s);
  if (r == 0) r = AdmRecvMsg(s);
  if (r) SetCell(static_cast<int32_t>(r));
  return r;
}

}  // namespace

namespace zad::remote {
// The extra 4 bytes hold the length word, which stays in front of the compressed data.
uint32_t AdmLzoBufSize(uint32_t n) { return LzoWorstCase(n) + 4; }
}  // namespace zad::remote

extern "C" {

// Points out and len at the frame to send and returns 1 when that is the compressed copy. Word 0
// is never compressed, since the receiver needs its length and flags first.
uint32_t AdmCompressMsg(AdmSession* s, uint8_t** out, uint32_t* len) {
  const uint32_t n = FrameLen(s);
  *out = s->msgBuf;
  *len = n;
  if (n > 8) {
    // The target holds LZO's worst case for the whole buffer, so the
    // compressor never writes past it.
    FhCompressRec c{s->msgBuf + 4, s->lzoBuf + 4, n - 4, AdmLzoBufSize(s->bufSize) - 4};
    // The copy is used only if strictly shorter: a 100-byte frame needs at most 95 compressed
    // bytes, as the length word adds 4.
    if (FhCompress(&c) == 0 && c.targetLen + 4 < n) {
      Put32(s->lzoBuf, (c.targetLen + 4) | kAdmClientBit | kAdmLzoBit);
      *out = s->lzoBuf;
      *len = c.targetLen + 4;
      return 1;
    }
  }
  Put32(s->msgBuf, n | kAdmClientBit);
  return 0;
}

// A frame sent uncompressed is encrypted in place, so the message buffer is no longer readable
// afterwards and must be rebuilt before another send.
uint32_t AdmSendMsg(AdmSession* s) {
  if (s->closed) return kAdmClosed;
  uint8_t* p;
  uint32_t n;
  AdmCompressMsg(s, &p, &n);
  Crypt(s, kCryptAdmEncrypt, p + 4, n - 4);
  for (uint32_t done = 0; done < n;) {
    // send may take part of the frame, hence the loop. MSG_NOSIGNAL turns a broken connection into
    // an error return instead of a SIGPIPE.
    const ssize_t k = send(s->sock, p + done, n - done, MSG_NOSIGNAL);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return kAdmIoError;
    if (k == 0) return kAdmClosed;
    done += static_cast<uint32_t>(k);
  }
  return 0;
}

uint32_t AdmDecompressMsg(AdmSession* s) {
  const uint32_t n = FrameLen(s);
  // The frame moves to the other buffer so that the result can be written back to msgBuf, where
  // Code and Word2 look for it.
  memcpy(s->lzoBuf, s->msgBuf, n);
  FhCompressRec c{s->lzoBuf + 4, s->msgBuf + 4, n - 4, s->bufSize - 4};
  if (FhDeCompress(&c) != 0 || c.targetLen < 4) {
    // What cannot be decompressed reads as an error reply.
    Put32(s->msgBuf, 12);
    Put32(s->msgBuf + 4, kAdmError);
    Put32(s->msgBuf + 8, 1);
    return 1;
  }
  Put32(s->msgBuf, c.targetLen + 4);
  return 0;
}

// Reads the 4-byte length word first, then the rest of the frame it announces. Returns 0 even when
// decompression fails; callers notice that through the kAdmError code put in the buffer.
uint32_t AdmRecvMsg(AdmSession* s) {
  uint32_t have = 0, total = 4;
  while (have < total) {
    const ssize_t k = recv(s->sock, s->msgBuf + have, total - have, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return kAdmIoError;
    if (k == 0) return kAdmClosed;
    have += static_cast<uint32_t>(k);
    if (have >= 4 && total == 4) {
      total = Get32(s->msgBuf) & kAdmLenMask;
      // Nothing grows here, so a larger buffer has to be agreed on before the long frame arrives.
      if (total > s->bufSize) return kAdmTooLong;
      // A frame without its code is not a message.
      if (total < 8) return kAdmTooLong;
    }
  }
  // The flag is saved before word 0 is reduced to the bare length. Decryption precedes
  // decompression, the reverse of sending.
  const bool lzo = (Get32(s->msgBuf) & kAdmLzoBit) != 0;
  Put32(s->msgBuf, total);
  Crypt(s, kCryptAdmDecrypt, s->msgBuf + 4, total - 4);
  if (lzo) AdmDecompressMsg(s);
  if (G() && G()->eventCheck) G()->eventCheck(0);
  return 0;
}

uint32_t AdmEnsureMsgBuffer(AdmSession* s, uint32_t size, uint8_t negotiate) {
  if (size <= s->bufSize) return 0;
  // Rounds up to whole kilobytes: 20488 becomes 21504. Rounding can pass the 24-bit length limit,
  // so the check follows it.
  const uint64_t want = (uint64_t{size} + 1023) / 1024 * 1024;
  if (want > kAdmLenMask) return 1;
  const uint32_t n = static_cast<uint32_t>(want);
  // When this side starts the growth, the peer must acknowledge the new size first. The exchange
  // overwrites the message buffer.
  if (negotiate) {
    if (SendSimple(s, kAdmSize, 12, n) != 0 || AdmRecvMsg(s) != 0 || Code(s) != kAdmAck) return 1;
  }
  // Both buffers are obtained before either old one is released, so a failed allocation leaves the
  // session with its old pair. Success invalidates pointers into the old message buffer.
  uint8_t* m = static_cast<uint8_t*>(OsMalloc(n));
  uint8_t* z = static_cast<uint8_t*>(OsMalloc(AdmLzoBufSize(n)));
  if (m == nullptr || z == nullptr) {
    if (m) OsFree(m);
    if (z) OsFree(z);
    return 1;
  }
  if (s->msgBuf) {
    memcpy(m, s->msgBuf, s->bufSize);
    OsFree(s->msgBuf);
  }
  if (s->lzoBuf) OsFree(s->lzoBuf);
  s->msgBuf = m;
  s->lzoBuf = z;
  s->bufSize = n;
  return 0;
}

AdmSession* FhAdmLogon(const char* host, uint32_t hostLen, uint16_t port, uint32_t logon1,
                       uint32_t logon2) {
  SetCell(0);
  GlobalFhData* g = G();
  if (g == nullptr || VorSockStartup(0) != 0) {
    SetCell(kAdmNoSockets);
    return nullptr;
  }
  // The host text needs no terminator within hostLen and is cut to 50 characters.
  const std::string name(host ? host : "", host ? std::min<size_t>(strnlen(host, hostLen), kAdmHostMax) : 0);
  auto* s = static_cast<AdmSession*>(OsMalloc(sizeof(AdmSession)));
  if (s == nullptr) {
    SetCell(kAdmNoMemory);
    return nullptr;
  }
  memset(s, 0, sizeof *s);
  // Zero is a valid descriptor, and FreeSession would close it.
  s->sock = -1;
  if (VorSockResolveAddr(&s->server, name.c_str(), std::to_string(port).c_str(), port) != 0) {
    FreeSession(s);
    SetCell(kAdmNoAddress);
    return nullptr;
  }
  // The keys come before the first receive, because the greeting already passes through
  // decryption.
  if (g->crypt) g->crypt(reinterpret_cast<void*>(kCryptSetupAdm), nullptr, nullptr, &s->keys);
  // Logon words select the administrator logon key; while the host has not
  // activated the administrator keys they would travel unprotected.
  if ((logon1 || logon2) && s->keys.mode == kKeyModeNone) {
    FreeSession(s);
    SetCell(kAdmKeysInactive);
    return nullptr;
  }
  if (AdmEnsureMsgBuffer(s, kAdmFirstBuffer, 0) != 0) {
    FreeSession(s);
    SetCell(kAdmNoMemory);
    return nullptr;
  }
  sockaddr_in local{};
  // If the configured local address does not resolve, the socket uses the wildcard address and
  // port 0.
  if (VorSockResolveAddr(&local, g->localAddress, "0", 0) != 0) {
    local = sockaddr_in{};
    local.sin_family = AF_INET;
  }
  const uint32_t c = VorSockCreate(&s->sock, &local, nullptr);
  if (c != 0) {
    FreeSession(s);
    SetCell(c == 2 ? kAdmNoBind : kAdmNoSocket);
    return nullptr;
  }
  if (connect(s->sock, reinterpret_cast<sockaddr*>(&s->server), sizeof s->server) != 0) {
    FreeSession(s);
    SetCell(kAdmNoConnect);
    return nullptr;
  }
  uint32_t r = AdmRecvMsg(s);  // the greeting
  if (r == 0) {
    Start(s, kAdmLogon, 64);
    Put32(s->msgBuf + 8, kAdmLogonMagic);
    Put32(s->msgBuf + 12, 1);
    Put32(s->msgBuf + 16, logon1);
    Put32(s->msgBuf + 20, logon2);
    r = AdmSendMsg(s);
  }
  if (r == 0) r = AdmRecvMsg(s);
  if (r == 0 && Code(s) != kAdmLogonOk) {
    if (Code(s) == kAdmError) {
      r = Word2(s);
    } else {
      SendSimple(s, kAdmLogoff, 8, 0);
      r = kAdmBadLogon;
    }
    // An error reply whose word 2 is zero would otherwise pass for a successful logon.
    if (r == 0) r = kAdmBadLogon;
  }
  if (r) {
    SetCell(static_cast<int32_t>(r));
    FreeSession(s);
    return nullptr;
  }
  const uint32_t version = Word2(s);
  // The mode changes only once the logon reply has been read; the names message below is the first
  // to use it.
  if (logon1 || logon2) s->keys.mode = kKeyModeLogon;
  s->next = static_cast<AdmSession*>(g->slot34);
  g->slot34 = s;
  if (version > kAdmNamesVersion) {
    const char* hn = g->hostName ? g->hostName : "";
    const char* un = g->userName ? g->userName : "";
    // The lengths count the NUL, and an empty name counts 0. For "ab" and "c" they are 3 and 2:
    // the texts start at 56 and 59 and the frame is 65 bytes. The NULs come from Start's clearing.
    const uint32_t hl = *hn ? static_cast<uint32_t>(strnlen(hn, 255) + 1) : 0;
    const uint32_t ul = *un ? static_cast<uint32_t>(strnlen(un, 255) + 1) : 0;
    Start(s, kAdmNames, 60 + hl + ul);
    Put32(s->msgBuf + 8, hl);
    Put32(s->msgBuf + 12, ul);
    if (hl) memcpy(s->msgBuf + 56, hn, hl - 1);
    if (ul) memcpy(s->msgBuf + 56 + hl, un, ul - 1);
    // The reply is read so that the next request does not take it for its own. A failure here does
    // not undo the logon.
    if (AdmSendMsg(s) == 0) AdmRecvMsg(s);
  }
  return s;
}

// Returns the byte count, or kAdmFailed with the detail in the cell. The reply points into the
// message buffer, so it lasts only until the session's next message.
int32_t FhAdmGetInfo(AdmSession* s, uint32_t w1, uint32_t w2, const void* b1, uint32_t l1,
                     const void* b2, uint32_t l2, uint8_t** reply) {
  if (SendBlocks(s, kAdmInfo, w1, w2, b1, l1, b2, l2)) return kAdmFailed;
  // The peer may ask for a larger buffer before it answers. Growing without negotiation, then
  // acknowledging, brings the real reply.
  if (Code(s) == kAdmSize) {
    if (AdmEnsureMsgBuffer(s, Word2(s), 0) != 0) {
      SendSimple(s, kAdmError, 12, kAdmNoMemory);
      SetCell(kAdmNoMemory);
      return kAdmFailed;
    }
    uint32_t r = SendSimple(s, kAdmAck, 8, 0);
    if (r == 0) r = AdmRecvMsg(s);
    if (r) {
      SetCell(static_cast<int32_t>(r));
      return kAdmFailed;
    }
  }
  if (Code(s) == kAdmError) {
    SetCell(static_cast<int32_t>(Word2(s)));
    return kAdmFailed;
  }
  // The length the reply gives must lie inside the reply.
  const uint32_t n = Word2(s);
  // The length test comes first because the subtraction would wrap below 12. A 20-byte frame
  // allows n up to 8.
  if (FrameLen(s) < 12 || n > FrameLen(s) - 12) {
    SetCell(kAdmTooLong);
    return kAdmFailed;
  }
  *reply = s->msgBuf + 12;
  return static_cast<int32_t>(n);
}

// Any reply code other than kAdmError counts as success.
int32_t FhAdmDoCmd(AdmSession* s, uint32_t w1, uint32_t w2, const void* b1, uint32_t l1,
                   const void* b2, uint32_t l2) {
  if (SendBlocks(s, kAdmCmd, w1, w2, b1, l1, b2, l2)) return kAdmFailed;
  if (Code(s) == kAdmError) {
    SetCell(static_cast<int32_t>(Word2(s)));
    return kAdmFailed;
  }
  return 0;
}

// Waits for no reply, and frees the session even when the send fails, so the pointer is dead after
// the call.
uint32_t FhAdmLogoff(AdmSession* s) {
  const uint32_t r = SendSimple(s, kAdmLogoff, 8, 0);
  GlobalFhData* g = G();
  if (g)
    for (AdmSession** p = reinterpret_cast<AdmSession**>(&g->slot34); *p; p = &(*p)->next)
      if (*p == s) {
        *p = s->next;
        break;
      }
  FreeSession(s);
  return r;
}

// Ends because each logoff unlinks the list's head, whatever its send returned.
void FhAdmLogoffAll(void) {
  GlobalFhData* g = G();
  while (g && g->slot34) FhAdmLogoff(static_cast<AdmSession*>(g->slot34));
}

}  // extern "C"
