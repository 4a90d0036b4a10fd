// Administrator sessions with a data manager: a TCP connection of its own
// with its own framing, compression and the administrator key set.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "remote/crypt.h"

struct AdmSession {
  AdmSession* next;
  int32_t sock;
  sockaddr_in server;
  uint32_t closed;   // set: every send fails with 9
  uint32_t bufSize;  // a multiple of 1024
  uint8_t* msgBuf;   // bufSize bytes
  uint8_t* lzoBuf;   // compression target and decompression source
  CryptKeySet keys;
};

namespace zad::remote {
// Message codes.
constexpr uint32_t kAdmLogon = 4001, kAdmLogonOk = 4002, kAdmInfo = 4003, kAdmAck = 4005,
                   kAdmError = 4006, kAdmLogoff = 4007, kAdmCmd = 4008, kAdmSize = 4009,
                   kAdmNames = 4011;
// Frame word 0: the length, bit 27 on frames a client sends, bit 28 compressed.
constexpr uint32_t kAdmLenMask = 0x00FFFFFF, kAdmClientBit = 1u << 27, kAdmLzoBit = 1u << 28;
// Details in the host's error-number cell.
constexpr int32_t kAdmNoSockets = 1, kAdmNoAddress = 2, kAdmNoMemory = 3, kAdmNoSocket = 4,
                  kAdmNoBind = 5, kAdmNoConnect = 6, kAdmBadLogon = 7, kAdmKeysInactive = 8,
                  kAdmClosed = 9, kAdmIoError = 10, kAdmTooLong = 12;
constexpr int32_t kAdmFailed = -85;
constexpr uint32_t kAdmLogonMagic = 9701, kAdmNamesVersion = 8702;
constexpr uint32_t kAdmFirstBuffer = 20488;
constexpr uint32_t kAdmHostMax = 50;
// The compression buffer of a message buffer of n bytes.
uint32_t AdmLzoBufSize(uint32_t n);
}  // namespace zad::remote

extern "C" {
uint32_t AdmSendMsg(AdmSession* s);
uint32_t AdmRecvMsg(AdmSession* s);
uint32_t AdmCompressMsg(AdmSession* s, uint8_t** out, uint32_t* len);
uint32_t AdmDecompressMsg(AdmSession* s);
uint32_t AdmEnsureMsgBuffer(AdmSession* s, uint32_t size, uint8_t negotiate);

AdmSession* FhAdmLogon(const char* host, uint32_t hostLen, uint16_t port, uint32_t logon1,
                       uint32_t logon2);
int32_t FhAdmGetInfo(AdmSession* s, uint32_t w1, uint32_t w2, const void* b1, uint32_t l1,
                     const void* b2, uint32_t l2, uint8_t** reply);
int32_t FhAdmDoCmd(AdmSession* s, uint32_t w1, uint32_t w2, const void* b1, uint32_t l1,
                   const void* b2, uint32_t l2);
uint32_t FhAdmLogoff(AdmSession* s);
void FhAdmLogoffAll(void);
}
