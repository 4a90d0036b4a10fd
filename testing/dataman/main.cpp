// The test data manager: a separate program that listens on 127.0.0.1, prints
// "PORT <n>" on stdout when it is ready, and answers the data-manager protocol
// from its own codec. The remote tests start it and stop it by its pid.
//
// Options:
//   --port N        port to listen on (0, the default: any free port)
//   --dir D         the directory whose files it serves
//   --flags X       server flags it announces (0x1: it compresses its replies)
//   --mode N        key mode of a connection before any logon (0 clear, 1 public)
//   --log FILE      one line per frame received, for the tests to read
//   --fault SPEC    a scripted fault for the next request; repeatable, in order;
//                   OP=SPEC applies to the first request with opcode OP (hex)
//   --keepalive N   keep-alive interval in seconds announced at logon
//   --public HEX    its public key value (default: the build's default)
//   --logon HEX     its logon key value, demanded with flag 0x4
//   --refuse 1      refuses every logon with an error reply
//   --logon-reply OP  answers a logon with this opcode instead
//   --lose-sessions 1 answers every resume with "session lost"
//
// Faults: short (a 6-byte frame), short8 (an 8-byte reply), huge (a length
// word beyond any limit), slow (no reply), drop (connection closed), size:N
// (asks the client for an N-byte buffer first), busy:N (N busy messages first),
// error (an error reply naming CUST.TXT and the client's address), badlzo (a
// compressed reply that does not decompress), biglzo (one that decompresses
// to more than the client's buffer), drop-before (connection closed before
// the request is carried out), drop-after (closed after it, before the
// reply), drop-mid (closed in the middle of the reply).
//
// Keys, as a session goes: the logon 0x5002, its two answers and the resume
// request 0x500E travel in clear; with flag 0x2 the client information 0x5007
// and everything after it use the public key; with flag 0x4 every frame after
// the acknowledgement of the client information uses the logon key. The
// answer 0x500F to a resume uses the session's key.
//
// Besides the protocol's requests it serves two of its own, for the transport
// tests: 0x50FF echo (the request comes back as 0x51FF with its bytes 12-15 as
// the status bytes) and 0x50FE (word 3 bytes of raw data follow, with a length
// word when word 4 is 1); 0x5005 then sends those bytes back as a data block;
// 0x50FD appends a record to a served text file through the library's text
// engine (word 3 its length; from byte 16 the file name with a NUL, then the
// record).
//
// SQL requests 0x5300-0x530F are served over SQLite databases in the
// directory (sql.cpp). With --admin 1 it is an administrator server instead
// (admin.cpp).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "api/va_api.h"
#include "testing/dataman/admin.h"
#include "testing/dataman/codec.h"
#include "testing/dataman/fileops.h"
#include "testing/dataman/services.h"
#include "testing/dataman/sql.h"

using namespace dataman;

namespace {

struct Options {
  int port = 0;
  std::string dir = ".";
  uint32_t flags = 0;
  uint32_t mode = 0;
  std::string log;
  uint32_t keepAlive = 0;
  uint8_t publicKey[16];
  uint8_t logonKey[16];
  uint64_t logonValue = 0;
  bool refuse = false;
  uint32_t logonReply = 0;
  bool loseSessions = false;
};

// What survives a broken connection: the keys and numbering of the link and
// the last request and reply, for a resume.
struct Session {
  Link link;
  int64_t lastReqSeq = -1;
  Bytes lastReply;
};

struct Peer {
  Link link;
  uint32_t rawPending = 0;  // bytes of a raw block announced
  bool rawLengthWord = false;
  Bytes rawData;
  std::string address;
  uint64_t session = 0;       // 0: not logged on
  bool expectClientInfo = false;
};

std::map<uint64_t, Session> gSessions;
uint64_t gNextSession = 0x5E5510000001ull;

Options gOpt;
std::deque<std::string> gFaults;
FILE* gLog = nullptr;

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* fmt, ...) {
  if (gLog == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(gLog, fmt, ap);
  va_end(ap);
  fputc('\n', gLog);
  fflush(gLog);
}

Bytes ErrorReply(uint16_t code, uint32_t detail, const char* text, const std::string& name) {
  Bytes b = NewFrame(0x5101, static_cast<uint32_t>(53 + name.size() + 1));
  Wr32(b, 12, code);
  Wr32(b, 16, detail);
  snprintf(reinterpret_cast<char*>(b.data() + 20), 33, "%s", text);
  memcpy(b.data() + 53, name.c_str(), name.size() + 1);
  return b;
}

// Runs a scripted fault before the reply: false when no reply is to follow.
bool Fault(Peer& p, const std::string& f, Bytes* reply) {
  const size_t colon = f.find(':');
  const std::string kind = f.substr(0, colon);
  const uint32_t arg = colon == std::string::npos ? 0 : static_cast<uint32_t>(strtoul(f.c_str() + colon + 1, nullptr, 0));
  Log("fault %s", f.c_str());
  if (kind == "short") {
    Bytes b(6, 0);
    Wr32(b, 0, 6);
    SendBytes(p.link.fd, b);
    return false;
  }
  if (kind == "short8") {
    *reply = NewFrame(0x5100, 8);
    return true;
  }
  if (kind == "huge") {
    Bytes b = NewFrame(0x5100, 16);
    Wr32(b, 0, 0x00FFFFF0);
    SendBytes(p.link.fd, b);
    return false;
  }
  if (kind == "slow") return false;
  if (kind == "drop") {
    shutdown(p.link.fd, SHUT_RDWR);
    return false;
  }
  if (kind == "size") {
    Bytes s = NewFrame(0x5104, 16);
    Wr32(s, 12, arg);
    WriteFrame(p.link, s);
    Received ans;
    if (!ReadFrame(p.link, &ans)) return false;
    Log("size-answer %04x len %u word3 %x word4 %u", Rd32(ans.frame, 4),
        static_cast<unsigned>(ans.frame.size()), Rd32(ans.frame, 12), Rd32(ans.frame, 16));
    return true;
  }
  if (kind == "busy") {
    for (uint32_t i = 0; i < arg; ++i) {
      WriteFrame(p.link, NewFrame(0x5185, 12));
      Received ans;
      if (!ReadFrame(p.link, &ans)) return false;
      Log("busy-answer %04x word3 %u", Rd32(ans.frame, 4), Rd32(ans.frame, 12));
      if (Rd32(ans.frame, 12) == 1) {
        *reply = ErrorReply(0x4980, 7, "Read cancelled", "");
        return true;
      }
    }
    return true;
  }
  if (kind == "error") {
    *reply = ErrorReply(0x4903, 2, "File not found", "CUST.TXT|" + p.address);
    return true;
  }
  if (kind == "badlzo" || kind == "biglzo") {
    Bytes b(24, 0x77);
    Wr32(b, 0, 24 | 0x10000000u);
    Wr32(b, 4, kind == "biglzo" ? 0x00100000 : 40);
    EncryptDecryptUserBuff(b.data() + 4, 20, 1, &p.link.keys, 0);
    SendBytes(p.link.fd, b);
    return false;
  }
  return true;
}

Bytes Append(const Bytes& req);

Bytes Serve(Peer& p, const Bytes& req) {
  const uint32_t op = Rd32(req, 4);
  switch (op) {
    case 0x50FF: {
      Bytes r = req;
      Wr32(r, 4, 0x51FF);
      for (int i = 0; i < 4; ++i) r[8 + i] = req.size() >= 16 ? req[12 + i] : 0;
      return r;
    }
    case 0x50FE:
      p.rawPending = Rd32(req, 12);
      p.rawLengthWord = Rd32(req, 16) == 1;
      return NewFrame(0x5100, 12);
    case 0x5005: {
      Bytes b(4 + p.rawData.size());
      memcpy(b.data() + 4, p.rawData.data(), p.rawData.size());
      return b;
    }
    case 0x5006:
      return NewFrame(0x5100, 12);
    case 0x50FD:
      return Append(req);
    case 0x5003:
      Log("logoff");
      return NewFrame(0x5100, 12);
    case 0x5009:
      Log("progname %s", req.size() > 12 ? reinterpret_cast<const char*>(req.data() + 12) : "");
      return NewFrame(0x5100, 12);
    case 0x500A:
    case 0x5010:
      Log("keepalive %04x", op);
      return NewFrame(0x5100, 12);
    case 0x5073: {
      const uint32_t n = Rd32(req, 12);
      Log("closes %u len %u first %x:%u last %x:%u", n, static_cast<unsigned>(req.size()), Rd32(req, 16),
          Rd32(req, 20), Rd32(req, 16 + 8 * (n ? n - 1 : 0)), Rd32(req, 20 + 8 * (n ? n - 1 : 0)));
      return NewFrame(0x5100, 12);
    }
    case 0x5007:
      Log("clientinfo-again");
      return NewFrame(0x5100, 12);
    case 0x5104:  // the client announces its buffer size
      Log("client-size %u", Rd32(req, 12));
      return NewFrame(0x5100, 12);
    default: {
      Bytes r;
      if (ServeServices(p.link.fd, req, gLog, &r)) return r;
      if (ServeSql(gOpt.dir, req, gLog, &r)) return r;
      if (ServeFileOps(gOpt.dir, req, &r, ErrorReply, Log)) return r;
      return ErrorReply(0x4980, 99, "Unknown request", "");
    }
  }
}

// The next fault for a request with this opcode: one named for the opcode
// first, else the next unnamed one.
std::string TakeFault(uint32_t op) {
  char tag[16];
  snprintf(tag, sizeof tag, "%x=", op);
  for (auto it = gFaults.begin(); it != gFaults.end(); ++it)
    if (it->compare(0, strlen(tag), tag) == 0) {
      std::string f = it->substr(strlen(tag));
      gFaults.erase(it);
      return f;
    }
  for (auto it = gFaults.begin(); it != gFaults.end(); ++it)
    if (it->find('=') == std::string::npos) {
      std::string f = *it;
      gFaults.erase(it);
      return f;
    }
  return "";
}

// Logon: a short first answer, then acceptance with flags, keep-alive
// interval and session identifier (all in clear), or a refusal.
bool Logon(Peer& p) {
  WriteFrame(p.link, NewFrame(0x5100, 12));
  if (gOpt.refuse) {
    Log("logon refused");
    WriteFrame(p.link, ErrorReply(0x4910, 3, "Logon refused", "LOGON"));
    return true;
  }
  if (gOpt.logonReply) {
    Log("logon answered %04x", gOpt.logonReply);
    WriteFrame(p.link, NewFrame(gOpt.logonReply, 16));
    return true;
  }
  const uint64_t id = gNextSession++;
  Bytes a = NewFrame(0x5103, 60);
  Wr32(a, 12, 1);
  Wr32(a, 20, gOpt.flags);
  Wr32(a, 24, gOpt.keepAlive * 10);
  Wr32(a, 28, static_cast<uint32_t>(id));
  Wr32(a, 32, static_cast<uint32_t>(id >> 32));
  WriteFrame(p.link, a);
  Log("logon accepted flags %x", gOpt.flags);
  p.session = id;
  p.link.compress = (gOpt.flags & 0x1) != 0;
  p.link.seq = (gOpt.flags & 0x200) != 0;
  if (gOpt.flags & 0x2) {
    p.link.keys.mode = 1;
    SetKey(&p.link.keys, 1, gOpt.publicKey);
  }
  p.expectClientInfo = true;
  gSessions[id].link = p.link;
  return true;
}

bool ClientInfo(Peer& p, const Bytes& f) {
  p.expectClientInfo = false;
  const uint32_t op = Rd32(f, 4);
  if (!(gOpt.flags & 0x2)) {
    // A server in clear cannot read what the client encrypted: it only
    // acknowledges.
    Log("clientinfo unread");
    WriteFrame(p.link, NewFrame(0x5100, 12));
    return true;
  }
  if (op != 0x5007 || f.size() < 126) {
    Log("clientinfo undecodable");
    WriteFrame(p.link, NewFrame(0x5102, 12));
    return true;
  }
  const uint32_t hostLen = Rd32(f, 24), userLen = Rd32(f, 28);
  std::string host, user;
  if (100 + uint64_t{hostLen} + userLen + 22 <= f.size()) {
    if (hostLen) host.assign(reinterpret_cast<const char*>(f.data() + 100), hostLen - 1);
    if (userLen) user.assign(reinterpret_cast<const char*>(f.data() + 100 + hostLen), userLen - 1);
  }
  const uint64_t logon = uint64_t{Rd32(f, 16)} << 32 | Rd32(f, 20);
  const bool keyOk = !(gOpt.flags & 0x4) || logon == gOpt.logonValue;
  Log("clientinfo len %u host %s user %s logonkey %s", static_cast<unsigned>(f.size()), host.c_str(),
      user.c_str(), keyOk ? "match" : "mismatch");
  if (!keyOk) {
    WriteFrame(p.link, NewFrame(0x5102, 12));
    return true;
  }
  WriteFrame(p.link, NewFrame(0x5100, 12));
  if (gOpt.flags & 0x4) {
    p.link.keys.mode = 2;
    SetKey(&p.link.keys, 2, gOpt.logonKey);
  }
  gSessions[p.session].link = p.link;
  return true;
}

// Resume: the session identifier and both sequence numbers in clear; the
// answer under the session's key says whether the last request arrived.
bool Resume(Peer& p, const Bytes& f) {
  const uint64_t id = uint64_t{Rd32(f, 16)} << 32 | Rd32(f, 12);
  const uint32_t clientRecv = Rd32(f, 20), clientSent = Rd32(f, 24);
  WriteFrame(p.link, NewFrame(0x5100, 12));
  auto it = gSessions.find(id);
  Bytes a = NewFrame(0x500F, 16);
  if (it == gSessions.end() || gOpt.loseSessions) {
    Log("resume lost");
    WriteFrame(p.link, a);
    return true;
  }
  Session& s = it->second;
  const int fd = p.link.fd;
  p.link = s.link;
  p.link.fd = fd;
  p.session = id;
  const uint32_t answer = s.lastReqSeq == static_cast<int64_t>(clientSent) ? 2 : 1;
  Log("resume answer %u client-recv %u client-sent %u", answer, clientRecv, clientSent);
  Wr32(a, 12, answer);
  WriteFrame(p.link, a);
  return true;
}

// Appends a record to a served text file with the library's text engine.
Bytes Append(const Bytes& req) {
  const uint32_t len = Rd32(req, 12);
  size_t nameEnd = 16;
  while (nameEnd < req.size() && req[nameEnd]) ++nameEnd;
  if (nameEnd >= req.size() || nameEnd + 1 + len > req.size())
    return ErrorReply(0x4911, 1, "Bad append request", "");
  const std::string name(reinterpret_cast<const char*>(req.data() + 16), nameEnd - 16);
  const std::string path = gOpt.dir + "/" + name;
  VA_HANDLE h = VA_TxtOpen(path.c_str(), static_cast<int32_t>(path.size()), 0, 0);
  if (h <= 0) h = VA_TxtPrep(path.c_str(), static_cast<int32_t>(path.size()), 0, 0);
  if (h <= 0) return ErrorReply(0x4903, 2, "Cannot open", name);
  const int32_t w = VA_TxtWrite(h, reinterpret_cast<const char*>(req.data() + nameEnd + 1),
                                static_cast<int32_t>(len), VA_POS_EOF);
  VA_TxtClose(h);
  Log("append %s %u", name.c_str(), len);
  if (w < 0) return ErrorReply(0x4908, static_cast<uint32_t>(-w), "Write failed", name);
  return NewFrame(0x5100, 16);
}

// Reads and answers one frame (or announced raw block): false to close.
bool Step(Peer& p) {
  if (p.rawPending) {
    Bytes data;
    if (p.rawLengthWord) {
      Received r;
      if (!ReadFrame(p.link, &r)) return false;
      data.assign(r.frame.begin() + 4, r.frame.end());
      Log("raw %u lengthword 1 compressed %d", static_cast<unsigned>(data.size()), r.compressed);
    } else {
      if (!ReadRaw(p.link, p.rawPending, &data)) return false;
      Log("raw %u lengthword 0", static_cast<unsigned>(data.size()));
    }
    p.rawPending = 0;
    uint32_t sum = 0;
    for (uint8_t b : data) sum += b;
    p.rawData = std::move(data);
    Bytes ack = NewFrame(0x5100, 20);
    Wr32(ack, 12, static_cast<uint32_t>(p.rawData.size()));
    Wr32(ack, 16, sum);
    WriteFrame(p.link, ack);
    return true;
  }
  Received r;
  if (!ReadFrame(p.link, &r)) return false;
  const uint32_t op = Rd32(r.frame, 4);
  Log("recv %04x len %u wire %u compressed %d seq %u mode %u", op,
      static_cast<unsigned>(r.frame.size()), r.wireLen, r.compressed, r.seq, p.link.keys.mode);
  Bytes reply;
  bool answer = true;
  if (op == 0x5002) return Logon(p);
  if (op == 0x500E) return Resume(p, r.frame);
  if (p.expectClientInfo) return ClientInfo(p, r.frame);
  Session* s = p.session ? &gSessions[p.session] : nullptr;
  if (op == 0x5008 && s) {
    Log("reply-again");
    WriteFrame(p.link, s->lastReply);
    return true;
  }
  std::string f = TakeFault(op);
  if (f == "drop-before") {
    Log("fault drop-before");
    return false;
  }
  if (!f.empty() && f.compare(0, 5, "drop-") != 0) answer = Fault(p, f, &reply);
  if (!answer) return true;
  if (reply.empty()) reply = Serve(p, r.frame);
  if (s) {
    s->lastReqSeq = r.seq;
    s->lastReply = reply;
    s->link = p.link;
  }
  if (f == "drop-after") {
    Log("fault drop-after");
    return false;
  }
  Bytes wire = WriteFrame(p.link, reply, f == "drop-mid");
  if (f == "drop-mid") {
    Log("fault drop-mid");
    wire.resize(wire.size() / 2);
    SendBytes(p.link.fd, wire);
    return false;
  }
  if (s) s->link = p.link;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  memcpy(gOpt.publicKey, gKeyDefFmPublic, 16);
  memcpy(gOpt.logonKey, gKeyLogon, 16);
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port") gOpt.port = atoi(v);
    else if (k == "--dir") gOpt.dir = v;
    else if (k == "--flags") gOpt.flags = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    else if (k == "--mode") gOpt.mode = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    else if (k == "--log") gOpt.log = v;
    else if (k == "--fault") gFaults.push_back(v);
    else if (k == "--keepalive") gOpt.keepAlive = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    else if (k == "--public") zad::remote::PutKeyValue(gOpt.publicKey, strtoull(v, nullptr, 16));
    else if (k == "--logon") {
      gOpt.logonValue = strtoull(v, nullptr, 16);
      zad::remote::PutKeyValue(gOpt.logonKey, gOpt.logonValue);
    } else if (k == "--refuse") gOpt.refuse = atoi(v) != 0;
    else if (k == "--logon-reply") gOpt.logonReply = static_cast<uint32_t>(strtoul(v, nullptr, 16));
    else if (k == "--lose-sessions") gOpt.loseSessions = atoi(v) != 0;
    else if (k == "--admin") return AdminMain(argc, argv);
    else {
      fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (!gOpt.log.empty()) gLog = fopen(gOpt.log.c_str(), "a");
  ServicesSetDir(gOpt.dir);

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(gOpt.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0) {
    perror("listen");
    return 1;
  }
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);

  std::vector<Peer> peers;
  for (;;) {
    std::vector<pollfd> fds{{ls, POLLIN, 0}};
    for (Peer& p : peers) fds.push_back({p.link.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents & POLLIN) {
      sockaddr_in from{};
      socklen_t fl = sizeof from;
      int fd = accept(ls, reinterpret_cast<sockaddr*>(&from), &fl);
      if (fd >= 0) {
        Peer p;
        p.link.fd = fd;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        p.address = ip;
        p.link.compress = (gOpt.flags & 0x1) != 0;
        p.link.seq = (gOpt.flags & 0x200) != 0;
        p.link.keys.mode = gOpt.mode;
        if (gOpt.mode) SetKey(&p.link.keys, gOpt.mode, gOpt.publicKey);
        Log("accept");
        peers.push_back(std::move(p));
      }
    }
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!Step(peers[i - 1])) {
        Log("close");
        ServicesDropPeer(peers[i - 1].link.fd);
        close(peers[i - 1].link.fd);
        peers.erase(peers.begin() + static_cast<long>(i - 1));
      }
    }
  }
}
