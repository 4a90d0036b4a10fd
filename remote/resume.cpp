// Resuming a broken data-manager connection: a new socket to the address in
// use, the session identifier and both sequence numbers sent in clear, and the
// server's answer whether the last request is resent or its reply asked for.
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remote/conn.h"

using namespace zad::remote;

namespace {

constexpr uint32_t kOpResume = 0x500E;
constexpr uint32_t kOpResumeAnswer = 0x500F;
constexpr uint32_t kOpSendReplyAgain = 0x5008;

uint32_t Dead(FileManagerConn* c) {
  if (c->sock >= 0) close(c->sock);
  c->sock = -1;
  c->dead = 1;
  return 1;
}

}  // namespace

extern "C" {

bool FhManTryReconnect(FileManagerConn* c) { return c->resume && !c->dead && FhManReconnect(c) == 0; }

uint32_t FhManReconnect(FileManagerConn* c) {
  if (c->sock >= 0) {
    linger l{1, 0};  // closing resets the broken connection at once
    setsockopt(c->sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(c->sock);
    c->sock = -1;
  }
  if (VorSockCreate(&c->sock, &c->localAddr, nullptr) != 0) {
    c->sock = -1;
    return Dead(c);
  }
  if (connect(c->sock, reinterpret_cast<const sockaddr*>(&c->curAddr), sizeof c->curAddr) != 0)
    return Dead(c);
  int one = 1;
  setsockopt(c->sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  c->resume = 0;
  const uint32_t mode = c->keys.mode;
  c->keys.mode = kKeyModeNone;  // the resume request travels in clear
  StartRequest(c, kOpResume, 28);
  Put32(c->msgBuf + 12, c->sessionId[0]);
  Put32(c->msgBuf + 16, c->sessionId[1]);
  Put32(c->msgBuf + 20, c->lastRecvSeq);
  Put32(c->msgBuf + 24, c->lastSentSeq);
  const bool asked = FhManSendMsg(c) == 0 && FhManRecvMsg(c, 1) == 0;
  c->keys.mode = mode;
  if (!asked || FhManRecvMsg(c, 0) != 0 || Get32(c->msgBuf + kOffOpcode) != kOpResumeAnswer)
    return Dead(c);
  const uint32_t answer = Get32(c->msgBuf + kOffWord3);
  int32_t sent = -1;
  if (answer == 1) {
    uint32_t len = 0;
    const uint8_t* copy = ResendCopy(&len);
    sent = copy && len ? FhManSockSend(c, const_cast<uint8_t*>(copy), len, 0) : -1;
  } else if (answer == 2) {
    StartRequest(c, kOpSendReplyAgain, 12);
    sent = FhManSendMsg(c);
  }
  if (sent != 0) return Dead(c);
  c->resume = 1;
  return 0;
}

}  // extern "C"
