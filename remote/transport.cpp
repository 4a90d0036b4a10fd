// The transport of a data-manager connection: sending a frame (compressed when
// it pays, then encrypted from byte 4), receiving one in 5-second slices, the
// round trip with the server's size requests and error replies, the message
// and data buffers, and raw data blocks.
//
// Every length the peer sends is checked against what the buffers can take
// before it is used: a frame shorter than its fixed fields, longer than the
// receive limit, or decompressing to more than the buffer is refused.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <lzo/lzo1x.h>

#include "core/host.h"
#include "core/prologue.h"
#include "remote/conn.h"

using namespace zad;
using namespace zad::remote;

namespace {

// Process-wide: the compressor's work area, the scratch target used when a
// compression target is smaller than the worst case, and the copy of the last
// frame sent on a resumable connection.
lzo_align_t gLzoWork[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)];
uint8_t* gScratch = nullptr;
uint32_t gScratchCap = 0;
uint8_t* gResend = nullptr;
// The capacity only grows with the largest frame copied; gResendLen is the length of the frame
// held now.
uint32_t gResendCap = 0;
uint32_t gResendLen = 0;

// Each counter is 64 bits wide, kept as two 32-bit words with the low one first: counter 1 lives
// in words 2 and 3. The sum is made in 64 bits so that a carry reaches the high word.
void Count(int which, uint64_t n) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return;
  uint32_t* w = &g->dmCounters[2 * which];
  uint64_t v = (uint64_t{w[1]} << 32 | w[0]) + n;
  w[0] = static_cast<uint32_t>(v);
  w[1] = static_cast<uint32_t>(v >> 32);
}

uint32_t Opcode(const FileManagerConn* c) { return Get32(c->msgBuf + kOffOpcode); }
uint32_t FrameLen(const uint8_t* p) { return Get32(p) & kLenMask; }

// Copies a NUL-terminated text of at most max characters that must lie
// within [p, end): stops at the end of the received bytes.
void CopyBounded(char* out, size_t outSize, const uint8_t* p, const uint8_t* end, size_t max) {
  // The bound is tested before p[n] is read, so a text without a NUL ends at the last received
  // byte.
  size_t n = 0;
  while (p + n < end && n < max && n + 1 < outSize && p[n]) ++n;
  memcpy(out, p, n);
  out[n] = 0;
}

void SetExtText(const char* text) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return;
  snprintf(g->extErrorText, sizeof g->extErrorText, "%s", text);
}

// Writes the text of an error into the reply fields of the message buffer.
void SetReplyError(FileManagerConn* c, uint32_t code, uint32_t detail, const char* text) {
  Put32(c->msgBuf + kOffWord3, code);
  Put32(c->msgBuf + kOffWord4, detail);
  char* t = reinterpret_cast<char*>(c->msgBuf + kOffErrText);
  snprintf(t, kErrTextMax + 1, "%s", text);
}

// Leaves the bytes unchanged and returns 0 when there is no global block, no crypt routine or
// nothing to process. The length travels as a pointer-sized value, not as a pointer to it.
uint32_t Crypt(uintptr_t op, uint8_t* buf, uint32_t n, FileManagerConn* c) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || g->crypt == nullptr || n == 0) return 0;
  return g->crypt(reinterpret_cast<void*>(op), buf, reinterpret_cast<void*>(uintptr_t{n}),
                  &c->keys);
}

// True only when the local setting and the server's flag agree. It also implies that the global
// block exists, which the senders rely on when they use g->compressBuf.
bool CompressionOn(const FileManagerConn* c) {
  return pGlobalFhData && pGlobalFhData->msgCompression && (c->srvFlags & kSrvCompress);
}

// What a compressed frame needs in the compression buffer: the compressor's
// worst case for its bytes 4.. plus the 8 bytes in front.
uint32_t CompressTarget(uint32_t frameLen) { return LzoWorstCase(frameLen) + 8; }

void EventCheck() {
  GlobalFhData* g = pGlobalFhData;
  if (g && g->eventCheck) g->eventCheck(0);
}

// Reads exactly n bytes; 0, -1 on a read error, -2 when the peer closed or
// the wait expired.
int32_t RecvAll(FileManagerConn* c, uint8_t* p, uint32_t n) {
  // A stream socket may deliver fewer bytes than asked for, so the loop goes on from where the
  // last read ended.
  while (n) {
    int32_t r = FhManSockRecv(c, p, n);
    if (r < 0) return -1;
    if (r == 0) return -2;
    p += r;
    n -= static_cast<uint32_t>(r);
  }
  return 0;
}

// Receives the length word of a frame or a block: its total length and
// compressed bit, the sequence bits taken off. 0 or the receive status.
int32_t RecvLengthWord(FileManagerConn* c, uint8_t* p, uint32_t limit, uint32_t minLen,
                       uint32_t* total) {
  if (int32_t r = RecvAll(c, p, 4)) return r;
  uint32_t w = Get32(p);
  // The sequence number is kept because FhManSockSend derives the next outgoing one from it; the
  // stored word is then rewritten without those bits, leaving length and compressed bit.
  c->lastRecvSeq = (w & kSeqMask) >> kSeqShift;
  w &= ~kSeqMask;
  Put32(p, w);
  *total = w & kLenMask;
  // Both length checks come before the caller reads the rest, so a refused length never drives a
  // read into the buffer.
  if (*total > limit) return -4;
  if (*total < minLen || ((w & kCompressedBit) && *total < kMinCompressedFrame)) return -4;
  return 0;
}

// Decompresses a compressed frame or block at p (length word already without
// its compressed bit) into the compression buffer: the uncompressed length
// (bytes 4..) or a negative status. -12 when it would exceed max.
int32_t DecompressToBuffer(const uint8_t* p, uint32_t total, uint32_t max, uint32_t* outLen) {
  // The second word holds the uncompressed frame length including its length word. For 1000 the
  // target takes 996 bytes, and the check against max happens before anything is allocated or
  // written.
  const uint32_t full = Get32(p + 4);
  if (full < kMinFrame || full > max) return -12;
  if (FhVerCompressBufferSize(full, 0) != 0) return -10;
  // compressBuf is read only after the size check above, which may have replaced the buffer.
  FhCompressRec r{p + 8, pGlobalFhData->compressBuf, total - 8, full - 4};
  if (int32_t s = FhDeCompress(&r)) return s;
  // The output must have exactly the announced length; a shorter result is an error too, or the
  // tail would be leftover bytes.
  if (r.targetLen != full - 4) return -11;
  *outLen = r.targetLen;
  return 0;
}

void DecompressionError(FileManagerConn* c) {
  SetErrCell(30);
  SetReplyError(c, kErrDmProtocol, 30, "Decompression Error!");
  SetExtText("Decompression Error!");
}

// The error reply's name: "name| a.b.c.d ( Client IP:peer ) " when it names
// the client's address after a bar.
void TakeErrorName(FileManagerConn* c, uint32_t total, bool rewrite) {
  char name[301];
  const uint8_t* end = c->msgBuf + total;
  // A reply that ends before the name field gives an empty name instead of bytes from an earlier
  // frame.
  if (total > kOffErrName) CopyBounded(name, sizeof name, c->msgBuf + kOffErrName, end, 300);
  else name[0] = 0;
  char* bar = rewrite ? strchr(name, '|') : nullptr;
  if (bar) {
    *bar = 0;
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&c->curAddr.sin_addr);
    char ip[20];
    snprintf(ip, sizeof ip, "%-d.%-d.%-d.%-d", a[0], a[1], a[2], a[3]);
    char out[301] = "";
    for (const char* piece : {static_cast<const char*>(name), "| ", static_cast<const char*>(ip),
                              " ( Client IP:", static_cast<const char*>(bar + 1), " ) "}) {
      // Each piece is appended within the space left, so a long name is cut at 300 characters and
      // stays terminated.
      size_t used = strlen(out);
      snprintf(out + used, sizeof out - used, "%s", piece);
    }
    FhMoveNameToUFcbName(kNoFcb, out);
  } else {
    FhMoveNameToUFcbName(kNoFcb, name);
  }
}

// Mirrors the four status bytes that FhManSendMsg puts into outgoing frames: the flags travel to
// the server and come back changed or not.
void StoreStatus(const FileManagerConn* c) {
  UserData* u = pGlobalU;
  if (u == nullptr) return;
  const uint8_t* s = c->msgBuf + kOffStatus;
  u->beyondEof = s[0];
  u->locked = s[1];
  u->over = s[2];
  u->truncated = s[3];
}

}  // namespace

namespace zad::remote {

// Needs a decoded frame in msgBuf. The detail goes to the error cell, the text and name to their
// global places, and the low 16 bits of the code are returned. The text is cut at the received
// length.
uint32_t TakeErrorReply(FileManagerConn* c, bool rewriteName) {
  const uint32_t total = FrameLen(c->msgBuf);
  SetErrCell(static_cast<int32_t>(Get32(c->msgBuf + kOffWord4)));
  char text[kErrTextMax + 1];
  CopyBounded(text, sizeof text, c->msgBuf + kOffErrText, c->msgBuf + total, kErrTextMax);
  SetExtText(text);
  TakeErrorName(c, total, rewriteName);
  return Get32(c->msgBuf + kOffWord3) & 0xFFFF;
}

}  // namespace zad::remote

namespace {

// Receives until the reply: reconnects on a broken connection when it can,
// answers size requests (message replies only) and turns every failure into
// its code. raw: the reply to a raw data block.
uint32_t ReceiveReply(FileManagerConn* c, uint8_t shortReply, bool raw) {
  for (;;) {
    int32_t r = FhManRecvMsg(c, shortReply);
    if (r == -1) {
      // After a successful reconnect the loop only waits again; nothing is sent a second time from
      // here.
      if (FhManTryReconnect(c)) continue;
      return FhManSetSocketError(9, c, nullptr);
    }
    if (r == -2) {
      if (FhManTryReconnect(c)) continue;
      return FhManSetSocketError(14, c, raw ? "Connection Lost Error 2!" : "Connection Lost Error!");
    }
    // FhManRecvMsg has already recorded the decompression error, so only the code is returned.
    if (r == -3) return kErrDmProtocol;
    if (r == -4 || r < 0)
      return FhManSetSocketError(16, c, raw ? "Bad Message Size Error 2!" : "Bad Message Size Error!");
    const uint32_t total = FrameLen(c->msgBuf);
    const uint32_t op = Opcode(c);
    if (!raw && op == kOpSize) {
      // The wanted size is read first, because growing replaces the buffer and drops its contents.
      const uint32_t want = Get32(c->msgBuf + kOffWord3);
      if (FhManGrowMsgBuffer(c, want)) {
        StartRequest(c, kOpAck, 12);
      } else {
        StartRequest(c, kOpError, kErrReplyLength);
        Put32(c->msgBuf + kOffWord3, kErrDmTransport);
        Put32(c->msgBuf + kOffWord4, 1);
      }
      // The answer to a size request is not the reply to the original request, so after sending it
      // the loop keeps waiting for that one.
      if (int32_t s = FhManSendMsg(c)) return static_cast<uint32_t>(s);
      continue;
    }
    // A reply to a raw block updates the status flags even when it is an error; a message reply
    // does so only after the error test below.
    if (raw && total >= kMinStatusFrame) StoreStatus(c);
    if (op == kOpError) return TakeErrorReply(c, !raw);
    if (total < kMinStatusFrame)
      return FhManSetSocketError(16, c, raw ? "Bad Message Size Error 2!" : "Bad Message Size Error!");
    if (!raw) StoreStatus(c);
    return 0;
  }
}

// Allocates four bytes in front of the data for the block's length word. dataBuf points past them,
// so the pointer to free is dataAlloc.
uint8_t* AllocData(uint32_t cap) { return static_cast<uint8_t*>(OsMalloc(cap + 4)); }

// Rounds up to a multiple of step: RoundUp(1025, 1024) is 2048 and RoundUp(1024, 1024) stays 1024.
uint32_t RoundUp(uint32_t n, uint32_t step) { return (n + step - 1) / step * step; }

}  // namespace

namespace zad::remote {

uint64_t TrafficCounter(int which) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return 0;
  return uint64_t{g->dmCounters[2 * which + 1]} << 32 | g->dmCounters[2 * which];
}

uint32_t NowSeconds() { return static_cast<uint32_t>(time(nullptr)); }

// Counts the slices allowed after the first one. A resumable connection uses its own wait;
// otherwise the setting is held between 300 and 3600 seconds, with 0 meaning 3600. A setting of 60
// becomes 300, which is 60 further slices of 5 seconds.
uint32_t ExtraSlices(const FileManagerConn* c) {
  if (c->resume) return c->resumeWait / kSliceSeconds;
  if (c->oneSlice) return 0;
  uint32_t t = pGlobalFhData ? pGlobalFhData->dmSettings[5] : 0;
  if (t == 0 || t > 3600) t = 3600;
  if (t < 300) t = 300;
  return t / kSliceSeconds;
}

// Zeroes only the first length bytes, so fields the caller does not set go out as zeros. The
// buffer must hold at least length bytes, and the opcode is written after the clearing.
void StartRequest(FileManagerConn* c, uint32_t opcode, uint32_t length) {
  memset(c->msgBuf, 0, length);
  Put32(c->msgBuf, length);
  Put32(c->msgBuf + kOffOpcode, opcode);
}

bool AllocConnBuffers(FileManagerConn* c) {
  c->msgBuf = static_cast<uint8_t*>(OsMalloc(2048));
  c->dataAlloc = AllocData(4096);
  // Tested after both allocations, so that FreeConnBuffers sees two valid or null pointers and
  // releases whichever succeeded.
  if (c->msgBuf == nullptr || c->dataAlloc == nullptr) {
    FreeConnBuffers(c);
    return false;
  }
  memset(c->msgBuf, 0, 2048);
  c->msgSize = c->recvLimit = 2048;
  c->dataBuf = c->dataAlloc + 4;
  c->dataCap = 4096;
  return true;
}

// Clears pointers and sizes as well, so a second call does nothing. dataBuf is not freed because
// it points into dataAlloc.
void FreeConnBuffers(FileManagerConn* c) {
  if (c->msgBuf) OsFree(c->msgBuf);
  if (c->dataAlloc) OsFree(c->dataAlloc);
  c->msgBuf = c->dataBuf = c->dataAlloc = nullptr;
  c->msgSize = c->recvLimit = c->dataCap = 0;
}

void FreeTransportBuffers() {
  if (gResend) OsFree(gResend);
  gResend = nullptr;
  gResendCap = gResendLen = 0;
  if (gScratch) OsFree(gScratch);
  gScratch = nullptr;
  gScratchCap = 0;
}

// Repeats the round trip while the server answers busy, telling it each time whether the caller
// wants to abort. An abort does not end the loop here: the flag is set, 1 is sent, and the
// server's next reply decides. Without an FCB the answer is 0 every time.
uint32_t ReadRoundTrip(FileManagerConn* c, FCB* f, uint32_t seconds) {
  uint32_t r = DoSocketMsgTimed(c, 0, seconds);
  while (r == 0 && Opcode(c) == kOpBusy) {
    EventCheck();
    const bool abort = f && RunCheckIoAbort(f->abortId);
    if (abort) f->flagsA |= kFaAborted;
    StartRequest(c, kOpBusyAnswer, 16);
    Put32(c->msgBuf + kOffWord3, abort ? 1 : 0);
    r = DoSocketMsgTimed(c, 0, seconds);
  }
  return r;
}

// The resend copy, for the session's resume.
const uint8_t* ResendCopy(uint32_t* len) {
  *len = gResendLen;
  return gResend;
}

}  // namespace zad::remote

extern "C" {

// Records the failure in the error cell, the global text and, if there is a message buffer, its
// reply fields. The return value is the same for every failure; detail tells them apart, for
// example 9 for a socket error, 14 for a lost connection and 16 for a bad length. A null text is
// replaced by the last socket error number.
uint32_t FhManSetSocketError(uint32_t detail, FileManagerConn* c, const char* text) {
  char buf[kErrTextMax + 1];
  if (text == nullptr) {
    snprintf(buf, sizeof buf, "Socket Error %d", VorSockError());
    text = buf;
  }
  SetErrCell(static_cast<int32_t>(detail));
  if (c && c->msgBuf) SetReplyError(c, kErrDmTransport, detail, text);
  SetExtText(text);
  return kErrDmTransport;
}

void FhManPollEvents(uint32_t arg) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr || g->eventCheck == nullptr) return;
  const uint32_t had = g->options & kOptKeepAlive;
  // The keep-alive option is off while the callback runs, since a request may be in progress on
  // the connection. Afterwards only that bit is put back, so other options the callback changed
  // are kept.
  g->options &= ~kOptKeepAlive;
  g->eventCheck(arg);
  g->options |= had;
}

// Makes sure the shared compression buffer is large enough; 0 means it is. A nonzero margin asks
// for the compressor's worst case, while 0 asks for just size bytes, as decompression needs.
// Growing may move the buffer, so pointers to it must be fetched after this call.
int32_t FhVerCompressBufferSize(uint32_t size, uint8_t margin) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return -1;
  const uint32_t need = margin ? CompressTarget(size) : size;
  if (g->compressBuf && g->compressBufSize >= need) return 0;
  return FhPtrCompressionSetup(need) ? 0 : -1;
}

// targetLen is the room on entry and the compressed length on return. On an error it keeps its
// entry value.
int32_t FhCompress(FhCompressRec* r) {
  if (lzo_init() != LZO_E_OK) return -1;
  const uint32_t worst = LzoWorstCase(r->sourceLen);
  lzo_uint out = 0;
  // This LZO compressor does not check the room in its target, so it writes directly only where
  // the worst case fits; otherwise it goes through the scratch buffer and the result is copied if
  // it fits.
  if (r->targetLen >= worst) {
    int s = lzo1x_1_compress(r->source, r->sourceLen, r->target, &out, gLzoWork);
    if (s != LZO_E_OK) return s;
  } else {
    if (gScratchCap < worst) {
      uint8_t* p = static_cast<uint8_t*>(OsMalloc(worst));
      if (p == nullptr) return -2;
      // The old scratch buffer is released only once the new one exists, so a failed allocation
      // leaves it usable.
      if (gScratch) OsFree(gScratch);
      gScratch = p;
      gScratchCap = worst;
    }
    int s = lzo1x_1_compress(r->source, r->sourceLen, gScratch, &out, gLzoWork);
    if (s != LZO_E_OK) return s;
    if (out > r->targetLen) return -5;
    memcpy(r->target, gScratch, out);
  }
  r->targetLen = static_cast<uint32_t>(out);
  return 0;
}

// Packs a frame as two words and the compressed rest: new length with the compressed bit, original
// length, then the data. If the 996 bytes after the length word of a 1000-byte frame shrink to
// 500, the words are 508 with the bit, and 1000.
int32_t FhSendCompress(FhSendCompressRec* r) {
  uint8_t* const frame = r->frame;
  const uint32_t len = r->frameLen;
  r->compressed = 0;
  if (len > kMinFrame && r->outLen > kMinFrame) {
    FhCompressRec c{frame + 4, r->out + 8, len - 4, r->outLen - 8};
    if (int32_t s = FhCompress(&c)) return s;
    // The 8 bytes of header count against the gain, so 992 compressed bytes for a 1000-byte frame
    // are not worth it and the plain frame is used.
    if (c.targetLen + 8 < len) {
      Put32(r->out, (c.targetLen + 8) | kCompressedBit);
      Put32(r->out + 4, len);
      r->outLen = c.targetLen + 8;
      r->compressed = 1;
      return 0;
    }
  }
  // From here r->out is the caller's own frame, not the compression buffer, so later encryption
  // changes that frame in place.
  r->out = frame;
  r->outLen = len;
  return 0;
}

// targetLen is the room on entry and the length produced on return. The safe variant of the
// decompressor stays within both lengths, which is needed because the input comes from the peer.
int32_t FhDeCompress(FhCompressRec* r) {
  if (lzo_init() != LZO_E_OK) return -1;
  lzo_uint out = r->targetLen;
  int s = lzo1x_decompress_safe(r->source, r->sourceLen, r->target, &out, nullptr);
  r->targetLen = static_cast<uint32_t>(out);
  return s;
}

int32_t FhRecvMsgDeCompress(FileManagerConn* c) {
  uint8_t* m = c->msgBuf;
  const uint32_t total = FrameLen(m);
  Put32(m, total);
  uint32_t n = 0;
  // The smaller of the two is taken because either can be below the other while buffer sizes are
  // being negotiated.
  const uint32_t max = c->recvLimit < c->msgSize ? c->recvLimit : c->msgSize;
  if (int32_t s = DecompressToBuffer(m, total, max, &n)) return s;
  Put32(m, n + 4);
  // The data was unpacked elsewhere because the compressed bytes occupy this same buffer; the
  // length word then covers the n bytes plus itself.
  memcpy(m + 4, pGlobalFhData->compressBuf, n);
  return 0;
}

int32_t FhRecvDataDeCompress(FileManagerConn* c, const uint8_t* source, uint32_t sourceLen) {
  uint32_t n = 0;
  if (sourceLen < kMinCompressedFrame) return -12;
  // The announced length includes the 4-byte length word, which is not copied, so a limit of
  // dataCap + 4 leaves at most dataCap bytes for dataBuf.
  if (int32_t s = DecompressToBuffer(source, sourceLen, c->dataCap + 4, &n)) return s;
  memcpy(c->dataBuf, pGlobalFhData->compressBuf, n);
  Count(kCntRecv, n + 4);
  return 0;
}

// Sends all n bytes, or returns -1 with the socket error set. Frames with a length word on a
// resumable connection are numbered and copied first; raw blocks are sent without either.
int32_t FhManSockSend(FileManagerConn* c, uint8_t* data, uint32_t n, uint8_t lengthWord) {
  if (c->dead) {
    VorSockSetError(kSockDead);
    return -1;
  }
  if (c->resume && lengthWord && n >= 5) {
    // Two bits hold the number, so it wraps: after 3 comes 0.
    const uint32_t seq = (c->lastRecvSeq + 1) & 3;
    // Always leaves spare room: 1500 and 1024 both give 2048.
    uint32_t cap = (n / 1024 + 1) * 1024;
    if (gResendCap < cap) {
      uint8_t* p = static_cast<uint8_t*>(OsMalloc(cap));
      if (p) {
        if (gResend) OsFree(gResend);
        gResend = p;
        gResendCap = cap;
      }
    }
    if (gResendCap >= cap) {
      c->lastSentSeq = seq;
      // The number can still be changed here because encryption starts at byte 4 and leaves the
      // length word alone.
      Put32(data, (Get32(data) & ~kSeqMask) | (seq << kSeqShift));
      // The copy is made before the first byte is sent, so a send that breaks off halfway still
      // has a whole frame to resume from.
      memcpy(gResend, data, n);
      gResendLen = n;
    } else {
      c->resume = 0;  // no copy to resend from: the connection cannot resume
    }
  }
  uint32_t done = 0;
  while (done < n) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // could end the process. A short send simply continues at done.
    ssize_t s = send(c->sock, data + done, n - done, MSG_NOSIGNAL);
    if (s < 0) {
      if (errno == EINTR) continue;
      VorSockSetError(errno);
      return -1;
    }
    done += static_cast<uint32_t>(s);
  }
  return 0;
}

// Returns the bytes read, at most n, or -1 on an error. A dead connection, an expired wait and a
// closed peer all give 0, which RecvAll turns into -2.
int32_t FhManSockRecv(FileManagerConn* c, uint8_t* data, uint32_t n) {
  if (c->dead) {
    VorSockSetError(kSockDead);
    return 0;
  }
  uint32_t extra = ExtraSlices(c);
  for (;;) {
    pollfd p{c->sock, POLLIN | POLLPRI, 0};
    int r = poll(&p, 1, kSliceSeconds * 1000);
    if (r < 0) {
      if (errno == EINTR) continue;
      VorSockSetError(errno);
      return -1;
    }
    if (r == 0) {
      if (extra == 0) {
        VorSockSetError(kSockTimeout);
        return 0;
      }
      // Each quiet slice uses up one of the extras, refreshes the traffic time and lets events
      // run, so a long wait does not hold up the callback.
      --extra;
      c->lastTraffic = NowSeconds();
      FhManPollEvents(0);
      continue;
    }
    // A hang-up alone is not an error here: recv then delivers any data still queued, or 0 once
    // there is none.
    if ((p.revents & (POLLPRI | POLLERR | POLLNVAL)) || !(p.revents & (POLLIN | POLLHUP))) {
      VorSockSetError(errno);
      return -1;
    }
    ssize_t got;
    do got = recv(c->sock, data, n, 0);
    while (got < 0 && errno == EINTR);
    if (got < 0) VorSockSetError(errno);
    return static_cast<int32_t>(got);
  }
}

// Sends the frame in msgBuf, whose length word must be set. The order is status bytes,
// compression, encryption, send; the receiver undoes it backwards. Without compression the
// encryption works on msgBuf itself, so the request should not be read from it afterwards.
int32_t FhManSendMsg(FileManagerConn* c) {
  GlobalFhData* g = pGlobalFhData;
  c->kaSuspended = 0;
  c->lastTraffic = NowSeconds();
  uint8_t* m = c->msgBuf;
  const uint32_t len = FrameLen(m);
  // Frames too short for the status field go out without it.
  if (pGlobalU && len >= kMinStatusFrame) {
    m[kOffStatus] = pGlobalU->beyondEof;
    m[kOffStatus + 1] = pGlobalU->locked;
    m[kOffStatus + 2] = pGlobalU->over;
    m[kOffStatus + 3] = pGlobalU->truncated;
  }
  Count(kCntFramesSent, 1);
  Count(kCntHanded, len);
  uint8_t* out = m;
  uint32_t outLen = len;
  if (CompressionOn(c)) {
    // Room for the worst case is reserved here so that FhSendCompress can compress straight into
    // the buffer.
    if (FhVerCompressBufferSize(len, 1) != 0) return -1;
    FhSendCompressRec r{m, g->compressBuf, len, g->compressBufSize, 0};
    if (int32_t s = FhSendCompress(&r)) return s;
    out = r.out;
    outLen = r.outLen;
    Count(r.compressed ? kCntSentComp : kCntSentPlain, outLen);
  } else {
    Count(kCntSentPlain, len);
  }
  Crypt(kCryptEncrypt, out + 4, outLen - 4, c);
  if (FhManSockSend(c, out, outLen, 1) == 0) return 0;
  // A successful reconnect counts as a sent frame, and the caller goes on to wait for the reply.
  if (FhManTryReconnect(c)) return 0;
  return static_cast<int32_t>(FhManSetSocketError(9, c, nullptr));
}

// Receives one frame and leaves it decrypted and decompressed in msgBuf. Returns 0, -1 for a read
// error, -2 for a closed or expired connection, -3 for a decompression error already recorded, and
// -4 for a bad length; ReceiveReply depends on these values.
int32_t FhManRecvMsg(FileManagerConn* c, uint8_t shortReply) {
  uint32_t limit = shortReply ? kShortReplyLimit : c->recvLimit;
  // The limit never exceeds the real buffer, even where recvLimit or the short-reply limit is
  // larger.
  if (limit > c->msgSize) limit = c->msgSize;
  uint8_t* m = c->msgBuf;
  uint32_t total = 0;
  if (int32_t r = RecvLengthWord(c, m, limit, kMinFrame, &total)) return r;
  if (int32_t r = RecvAll(c, m + 4, total - 4)) return r;
  // Decryption must precede decompression; the compressed bit is still readable because the length
  // word was never encrypted.
  Crypt(kCryptDecrypt, m + 4, total - 4, c);
  Count(kCntFramesRecv, 1);
  Count(kCntRecv, total);
  if (Get32(m) & kCompressedBit) {
    Count(kCntRecvComp, total);
    int32_t s = FhRecvMsgDeCompress(c);
    // A frame that would unpack beyond the buffer counts as a bad length, not as damaged data.
    if (s == -12) return -4;
    if (s != 0) {
      DecompressionError(c);
      return -3;
    }
    total = FrameLen(m);
  } else {
    Count(kCntRecvPlain, total);
  }
  // The fixed fields of a short frame read as zeros, never as an earlier frame.
  const uint32_t clear = c->msgSize < kOffErrName + 1 ? c->msgSize : kOffErrName + 1;
  if (total < clear) memset(m + total, 0, clear - total);
  c->lastTraffic = NowSeconds();
  EventCheck();
  return 0;
}

// One full exchange: the request in msgBuf is replaced by its reply. The result is 0 or an error
// code.
uint32_t DoSocketMsg(FileManagerConn* c, uint8_t shortReply) {
  if (c->childShutdown) {
    SetErrCell(34);
    SetExtText("Ignore after Child Shutdown!");
    return kErrDmProtocol;
  }
  if (int32_t s = FhManSendMsg(c)) return static_cast<uint32_t>(s);
  FhManPollEvents(0);
  return ReceiveReply(c, shortReply, false);
}

// Runs one exchange with another resume wait and restores the old one afterwards. 0 means no
// change, and 0xFFFFFFFF switches resuming off for the call, which makes ExtraSlices use the
// general timeout.
uint32_t DoSocketMsgTimed(FileManagerConn* c, uint8_t shortReply, uint32_t seconds) {
  if (seconds == 0) return DoSocketMsg(c, shortReply);
  const uint32_t wait = c->resumeWait;
  const uint8_t resume = c->resume;
  if (seconds == 0xFFFFFFFFu) c->resume = 0;
  else c->resumeWait = seconds;
  uint32_t r = DoSocketMsg(c, shortReply);
  c->resumeWait = wait;
  // A resume that failed during the call leaves the connection dead; one that
  // was switched off for the call comes back.
  if (seconds == 0xFFFFFFFFu && !c->dead) c->resume = resume;
  return r;
}

// Returns 1 when the buffer holds size bytes. When it really grows, the old contents are dropped
// and only the fixed fields are zeroed, so anything still needed must be read beforehand.
uint32_t FhManGrowMsgBuffer(FileManagerConn* c, uint32_t size) {
  // A request never shrinks the buffer, and no frame can be longer than a
  // length word can say.
  if (size > kMaxFrame) return 0;
  if (size <= c->msgSize) return 1;
  // Done before the message buffer is touched, so a failure here or in the allocation leaves the
  // connection as it was.
  if (CompressionOn(c) && FhVerCompressBufferSize(size, 1) != 0) return 0;
  uint8_t* p = static_cast<uint8_t*>(OsMalloc(size));
  if (p == nullptr) return 0;
  OsFree(c->msgBuf);
  c->msgBuf = p;
  memset(p, 0, kOffErrName + 1);
  c->msgSize = c->recvLimit = size;
  return 1;
}

// Tells the server the size in c->msgSize and returns 1 if it agrees. The exchange runs in a small
// side buffer, so the frame being built in the main one survives. msgSize may already name a size
// the main buffer does not have yet, as ResizeMsgBuffer does.
uint32_t FhSendMsgBufferSize(FileManagerConn* c) {
  constexpr uint32_t kSide = 376;
  uint8_t* side = static_cast<uint8_t*>(OsMalloc(kSide));
  if (side == nullptr) {
    c->msgSize = c->recvLimit;
    return 0;
  }
  uint8_t* const main = c->msgBuf;
  const uint32_t size = c->msgSize;
  c->msgBuf = side;
  c->msgSize = kSide;
  c->recvLimit = kSide - 4;
  StartRequest(c, kOpSize, 16);
  Put32(c->msgBuf + kOffWord3, size);
  const uint32_t r = DoSocketMsg(c, 0);
  OsFree(c->msgBuf);  // the side buffer, or what a size request put in its place
  c->msgBuf = main;
  c->msgSize = size;
  if (r == 0) {
    c->recvLimit = size;
    return 1;
  }
  c->recvLimit = size < c->recvLimit ? size : c->recvLimit;
  c->msgSize = c->recvLimit;
  return 0;
}

// Changes the message buffer to n bytes rounded up to 1024, with 0 giving 1024. The new buffer is
// allocated before the server is told, so an agreed size can always be honoured. On success the
// old contents are gone.
uint32_t ResizeMsgBuffer(FileManagerConn* c, uint32_t n) {
  const uint32_t size = RoundUp(n ? n : 1, 1024);
  if (size > kMaxFrame) return 0;
  uint8_t* p = static_cast<uint8_t*>(OsMalloc(size));
  if (p == nullptr) return 0;
  if (CompressionOn(c) && FhVerCompressBufferSize(size, 1) != 0) {
    OsFree(p);
    return 0;
  }
  const uint32_t oldSize = c->msgSize, oldLimit = c->recvLimit;
  // Set ahead of the switch because FhSendMsgBufferSize announces this field; it is put back below
  // if the server refuses.
  c->msgSize = size;
  if (FhSendMsgBufferSize(c)) {
    OsFree(c->msgBuf);
    c->msgBuf = p;
    memset(p, 0, kOffErrName + 1);
    c->msgSize = c->recvLimit = size;
    return 1;
  }
  OsFree(p);
  c->msgSize = oldSize;
  c->recvLimit = oldLimit;
  return 0;
}

// Enlarges the buffer while a request is being built, keeping its contents and moving *pointer to
// the same offset. Sizes are in 4-byte words: with 2048 bytes, 10 free and 50 needed, 160 bytes
// are missing, 2208 rounds up to 3072 and *freeWords becomes 266. recvLimit is untouched, as the
// server has not been told.
uint32_t FhIncreaseMainMsgBufferSize(FileManagerConn* c, uint8_t** pointer, uint32_t* freeWords,
                                     uint32_t needed) {
  const uint32_t grow = needed > *freeWords ? 4 * (needed - *freeWords) : 0;
  // The sum is made in 64 bits so that it cannot wrap before it is compared with kMaxFrame.
  const uint64_t want = uint64_t{c->msgSize} + grow;
  const uint32_t size = want > kMaxFrame ? 0 : RoundUp(static_cast<uint32_t>(want), 1024);
  uint8_t* p = size && size <= kMaxFrame ? static_cast<uint8_t*>(OsMalloc(size)) : nullptr;
  if (p == nullptr || (CompressionOn(c) && FhVerCompressBufferSize(size, 1) != 0)) {
    if (p) OsFree(p);
    c->msgSize = c->recvLimit;
    return 0;
  }
  memcpy(p, c->msgBuf, c->msgSize);
  // The added part is zeroed, so fields left unset there go out as zeros.
  memset(p + c->msgSize, 0, size - c->msgSize);
  *pointer = p + (*pointer - c->msgBuf);
  *freeWords += (size - c->msgSize) / 4;
  OsFree(c->msgBuf);
  c->msgBuf = p;
  c->msgSize = size;
  return 1;
}

// Enlarges the data buffer, not the message buffer, by at least 1024 bytes: 4096 becomes 5120. The
// old contents are not carried over, and on failure the old buffer stays in use.
uint32_t FhIncreaseMsgBufferSize(FileManagerConn* c) {
  const uint32_t cap = RoundUp(c->dataCap + 1024, 256);
  uint8_t* p = AllocData(cap);
  if (p == nullptr) return 0;
  if (c->dataAlloc) OsFree(c->dataAlloc);
  c->dataAlloc = p;
  c->dataBuf = p + 4;
  c->dataCap = cap;
  return 1;
}

// Sends n bytes as a raw block and waits for the reply in msgBuf. With compression on, the four
// bytes before data must be writable, as they are for dataBuf. Encryption may change the data in
// place.
uint32_t DoSocketData(FileManagerConn* c, uint8_t* data, uint32_t n) {
  GlobalFhData* g = pGlobalFhData;
  Count(kCntFramesSent, 1);
  Count(kCntHanded, n);
  c->kaSuspended = 0;
  c->lastTraffic = NowSeconds();
  uint8_t* out = data;
  uint32_t outLen = n;
  // Without compression the block has no length word, so all of it is encrypted and FhManSockSend
  // neither numbers nor copies it.
  uint8_t lengthWord = 0;
  uint32_t cryptFrom = 0;
  if (CompressionOn(c)) {
    // The four bytes in front of the data serve as its length word.
    uint8_t* frame = data - 4;
    Put32(frame, n + 4);
    if (n + 4 > kMaxFrame || FhVerCompressBufferSize(n + 4, 1) != 0) return static_cast<uint32_t>(-1);
    FhSendCompressRec r{frame, g->compressBuf, n + 4, g->compressBufSize, 0};
    if (int32_t s = FhSendCompress(&r)) return static_cast<uint32_t>(s);
    out = r.out;
    outLen = r.outLen;
    lengthWord = 1;
    // The length word stays in clear, because the receiver needs it before it can decrypt.
    cryptFrom = 4;
    Count(r.compressed ? kCntSentComp : kCntSentPlain, outLen);
  } else {
    Count(kCntSentPlain, n);
  }
  Crypt(kCryptEncrypt, out + cryptFrom, outLen - cryptFrom, c);
  if (FhManSockSend(c, out, outLen, lengthWord) != 0 && !FhManTryReconnect(c))
    return FhManSetSocketError(9, c, nullptr);
  FhManPollEvents(0);
  return ReceiveReply(c, 0, true);
}

// For data the caller must keep unchanged. Compression writes a length word in front and
// encryption alters the bytes, so in either case a copy with four spare bytes is sent instead.
uint32_t DoSocketDataIndirect(FileManagerConn* c, const uint8_t* data, uint32_t n) {
  const bool copy = CompressionOn(c) || c->keys.mode != kKeyModeNone;
  if (!copy) return DoSocketData(c, const_cast<uint8_t*>(data), n);
  uint8_t* tmp = static_cast<uint8_t*>(OsMalloc(n + 4));
  if (tmp == nullptr) return FhManSetSocketError(1, c, "Out Of Memory");
  memcpy(tmp + 4, data, n);
  const uint32_t r = DoSocketData(c, tmp + 4, n);
  OsFree(tmp);
  return r;
}

// Receives a block at dataAlloc, so that after the length word its bytes land at dataBuf. Returns
// the same kinds of status as FhManRecvMsg, but records no error text itself.
int32_t FhManRecvData(FileManagerConn* c, uint32_t limit) {
  uint8_t* p = c->dataAlloc;
  // The capacity leaves out the length word, while limit and total include it.
  if (limit > c->dataCap + 4) limit = c->dataCap + 4;
  uint32_t total = 0;
  // A minimum of 4 lets through an empty block, which is just its length word.
  if (int32_t r = RecvLengthWord(c, p, limit, 4, &total)) return r;
  if (int32_t r = RecvAll(c, p + 4, total - 4)) return r;
  Crypt(kCryptDecrypt, p + 4, total - 4, c);
  Count(kCntFramesRecv, 1);
  if (Get32(p) & kCompressedBit) {
    Count(kCntRecvComp, total);
    Put32(p, total);
    int32_t s = FhRecvDataDeCompress(c, p, total);
    if (s == -12) return -4;
    if (s != 0) return -3;
  } else {
    Count(kCntRecv, total);
    Count(kCntRecvPlain, total);
  }
  c->lastTraffic = NowSeconds();
  return 0;
}

uint32_t DoSocketGetData(FileManagerConn* c, uint32_t n) {
  if (c->dataCap < n) {
    uint8_t* p = n <= kMaxFrame ? AllocData(n) : nullptr;
    if (p == nullptr) {
      // The server is told that the block cannot be taken; its answer is read but does not change
      // the result.
      StartRequest(c, kOpNoData, 12);
      DoSocketMsg(c, 0);
      return kErrNoMemory;
    }
    // The new buffer is already there, so running out of memory leaves the old one in place.
    if (c->dataAlloc) OsFree(c->dataAlloc);
    c->dataAlloc = p;
    c->dataBuf = p + 4;
    c->dataCap = n;
  }
  // Asks for the block through msgBuf, but the answer arrives in the data buffer and is read by
  // FhManRecvData, not ReceiveReply.
  StartRequest(c, kOpGetData, 12);
  if (int32_t s = FhManSendMsg(c)) return static_cast<uint32_t>(s);
  FhManPollEvents(0);
  for (;;) {
    // n counts data only, so the length word is added to the limit.
    int32_t r = FhManRecvData(c, n + 4);
    if ((r == -1 || r == -2) && FhManTryReconnect(c)) continue;
    if (r == -1) return FhManSetSocketError(9, c, nullptr);
    if (r == -2) return FhManSetSocketError(14, c, "Connection Lost Error 2!");
    if (r == -3) {
      // FhManRecvData reports -3 without details, so they are recorded here.
      DecompressionError(c);
      return kErrDmProtocol;
    }
    if (r != 0) return FhManSetSocketError(16, c, "Bad Message Size Error!");
    EventCheck();
    return 0;
  }
}

}  // extern "C"
