// The data-manager connection record and the transport: frames with their
// length word, compression and encryption, the round trip in 5-second receive
// slices, the size and busy exchanges, raw data blocks and the socket helpers.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "core/global.h"
#include "remote/crypt.h"

constexpr uint32_t kDmMaxBatchedCloses = 50;

struct FileManagerConn {
  FileManagerConn* next;
  int32_t sock;
  uint8_t filepiActive;
  uint8_t transLevel;
  uint8_t* msgBuf;
  uint8_t* dataBuf;      // dataAlloc + 4
  uint8_t* dataAlloc;
  uint32_t refCount;
  uint32_t lastRecLen;
  uint32_t srvFlags;
  uint32_t dataCap;
  uint32_t msgSize;
  uint32_t recvLimit;
  uint32_t lastTraffic;  // seconds
  uint32_t keepAliveSecs;
  uint32_t logonResult;
  CryptKeySet keys;
  uint8_t childShutdown;
  uint8_t resume;
  uint8_t dead;
  uint8_t oneSlice;
  uint8_t kaSuspended;
  uint32_t lastRecvSeq;
  uint32_t lastSentSeq;
  uint32_t sessionId[2];
  uint32_t resumeWait;   // seconds
  uint32_t closeCount;
  uint32_t closeFirstTime;
  uint32_t closeOps[kDmMaxBatchedCloses];
  uint32_t closeHandles[kDmMaxBatchedCloses];
  sockaddr_in localAddr;
  sockaddr_in curAddr;
  sockaddr_in primaryAddr;
};

namespace zad::remote {

// Frame layout: all words little-endian.
constexpr uint32_t kLenMask = 0x00FFFFFF;
constexpr uint32_t kSeqShift = 24;
constexpr uint32_t kSeqMask = 0x03000000;
constexpr uint32_t kCompressedBit = 0x10000000;
constexpr uint32_t kOffOpcode = 4;
constexpr uint32_t kOffStatus = 8;  // four status bytes
constexpr uint32_t kOffWord3 = 12;
constexpr uint32_t kOffWord4 = 16;
constexpr uint32_t kOffErrText = 20;  // at most 32 characters and a NUL
constexpr uint32_t kOffErrName = 53;
constexpr uint32_t kErrTextMax = 32;
constexpr uint32_t kMinFrame = 8;        // length word and opcode
constexpr uint32_t kMinStatusFrame = 12; // with the status bytes
constexpr uint32_t kMinCompressedFrame = 9;
constexpr uint32_t kShortReplyLimit = 12;
constexpr uint32_t kMaxFrame = kLenMask;  // the largest length a length word carries
constexpr uint32_t kErrReplyLength = 356;

// Opcodes the transport itself sends or reads.
constexpr uint32_t kOpGetData = 0x5005;
constexpr uint32_t kOpNoData = 0x5006;
constexpr uint32_t kOpBusyAnswer = 0x5085;
constexpr uint32_t kOpAck = 0x5100;
constexpr uint32_t kOpError = 0x5101;
constexpr uint32_t kOpSize = 0x5104;
constexpr uint32_t kOpBusy = 0x5185;

// Server flag of frame compression.
constexpr uint32_t kSrvCompress = 0x1;
// Host option bit: keep-alive on.
constexpr uint32_t kOptKeepAlive = 0x1000;

// The transport's own operating-system error numbers.
constexpr int32_t kSockDead = 10901;
constexpr int32_t kSockTimeout = 10902;

// Receive slice: each wait for data is a select of this many seconds.
constexpr int kSliceSeconds = 5;

// Traffic counters (64-bit, in the global block's words 48-63).
enum Counter : int {
  kCntHanded = 0, kCntRecv, kCntSentComp, kCntRecvComp, kCntSentPlain, kCntRecvPlain,
  kCntFramesSent, kCntFramesRecv
};
uint64_t TrafficCounter(int which);

inline uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Starts a request in the message buffer: length word, opcode, zero words up
// to its length.
void StartRequest(FileManagerConn* c, uint32_t opcode, uint32_t length);

// The worst case of the LZO1X-1 compressor for n source bytes.
constexpr uint32_t LzoWorstCase(uint32_t n) { return n + n / 16 + 64 + 3; }

// The current time in seconds, as kept in the connection.
uint32_t NowSeconds();
// How many 5-second slices a receive waits beyond the first: the resume wait
// on a resumable connection, none with the one-slice flag, else the longest
// wait for a reply (QOR_MAXDMRECVTIME, 300 to 3600 seconds; 0 means 3600).
uint32_t ExtraSlices(const FileManagerConn* c);

// The round trip of a read that the server may answer with busy messages:
// each 0x5185 is answered with a 0x5085 that asks to cancel when the host's
// abort check for the file says so.
uint32_t ReadRoundTrip(FileManagerConn* c, FCB* f, uint32_t seconds);

// Takes an error reply 0x5101 in the message buffer: the host's error-number
// cell, the extended error text and the name of the last error (with the
// addresses when it names the client's); the result is its code.
uint32_t TakeErrorReply(FileManagerConn* c, bool rewriteName);

// Connection buffers: allocates the message and data buffers of a new record.
bool AllocConnBuffers(FileManagerConn* c);
void FreeConnBuffers(FileManagerConn* c);
// The last frame sent on a resumable connection, as it was sent.
const uint8_t* ResendCopy(uint32_t* len);
// Frees the process-wide resend copy and compression scratch buffer.
void FreeTransportBuffers();

}  // namespace zad::remote

struct FhCompressRec {
  const uint8_t* source;
  uint8_t* target;
  uint32_t sourceLen;
  uint32_t targetLen;  // in: capacity; out: compressed or decompressed length
};

struct FhSendCompressRec {
  uint8_t* frame;
  uint8_t* out;        // in: output buffer; out: the buffer to send
  uint32_t frameLen;
  uint32_t outLen;     // in: output capacity; out: length to send
  uint8_t compressed;
};

extern "C" {
uint32_t DoSocketMsg(FileManagerConn* c, uint8_t shortReply);
uint32_t DoSocketMsgTimed(FileManagerConn* c, uint8_t shortReply, uint32_t seconds);
uint32_t DoSocketData(FileManagerConn* c, uint8_t* data, uint32_t n);
uint32_t DoSocketDataIndirect(FileManagerConn* c, const uint8_t* data, uint32_t n);
uint32_t DoSocketGetData(FileManagerConn* c, uint32_t n);
uint32_t ResizeMsgBuffer(FileManagerConn* c, uint32_t size);
uint32_t FhSendMsgBufferSize(FileManagerConn* c);
uint32_t FhIncreaseMainMsgBufferSize(FileManagerConn* c, uint8_t** pointer, uint32_t* freeWords,
                                     uint32_t needed);
uint32_t FhIncreaseMsgBufferSize(FileManagerConn* c);
int32_t FhCompress(FhCompressRec* r);
int32_t FhSendCompress(FhSendCompressRec* r);
int32_t FhDeCompress(FhCompressRec* r);
int32_t FhVerCompressBufferSize(uint32_t size, uint8_t margin);
int32_t FhRecvMsgDeCompress(FileManagerConn* c);
int32_t FhRecvDataDeCompress(FileManagerConn* c, const uint8_t* source, uint32_t sourceLen);

int32_t FhManSendMsg(FileManagerConn* c);
int32_t FhManRecvMsg(FileManagerConn* c, uint8_t shortReply);
int32_t FhManSockSend(FileManagerConn* c, uint8_t* data, uint32_t n, uint8_t lengthWord);
int32_t FhManSockRecv(FileManagerConn* c, uint8_t* data, uint32_t n);
void FhManPollEvents(uint32_t arg);
uint32_t FhManSetSocketError(uint32_t detail, FileManagerConn* c, const char* text);
uint32_t FhManGrowMsgBuffer(FileManagerConn* c, uint32_t size);
int32_t FhManRecvData(FileManagerConn* c, uint32_t limit);
bool FhManTryReconnect(FileManagerConn* c);
uint32_t FhManReconnect(FileManagerConn* c);

uint32_t VorSockStartup(uint8_t unused);
void VorSockTerminate(void);
int32_t VorSockError(void);
void VorSockSetError(int32_t e);
uint32_t VorSockResolveAddr(sockaddr_in* out, const char* host, const char* port,
                            uint16_t defaultPort);
uint32_t VorSockCreate(int32_t* out, const sockaddr_in* local, void* ignored);
uint32_t VorSockParseAddr(const char** text, sockaddr_in* out);
uint32_t VorSockGetAltIp(const sockaddr_in* primary, sockaddr_in* out, const char* list,
                         uint32_t n);
}
