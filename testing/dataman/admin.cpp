// The test data manager as an administrator server: greets each client,
// takes the logon and client names, answers information requests (asking
// the client for a larger buffer first when the reply would not fit it) and
// commands, and logs every frame it receives.
//
// Options: --port N, --log FILE, --version N (the version it accepts a
// logon with; default 8703), --refuse D (answers the logon with an error of
// detail D), --logon-reply CODE (answers the logon with this code),
// --adminlogon HEX (the administrator logon key value), --keys 0|1 (0: the
// client's administrator keys are not active, frames travel in clear).
//
// An information request answers "w1,w2:block1|block2" followed by as many
// '#' as a leading decimal number in block 1 asks for; block 1 "BADLEN"
// gives a reply whose length word 2 runs past its end. A command with block
// 1 "FAIL" gets an error of detail 42.
#include "testing/dataman/admin.h"

#include <arpa/inet.h>
#include <lzo/lzo1x.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "remote/adm.h"
#include "remote/crypt.h"
#include "testing/dataman/codec.h"

namespace dataman {
namespace {

struct AdmOptions {
  int port = 0;
  FILE* log = nullptr;
  uint32_t version = 8703;
  uint32_t refuse = 0;
  uint32_t logonReply = 0;
  uint8_t logonKey[16];
  bool keys = true;
};
AdmOptions gAdm;

struct Client {
  int fd;
  CryptKeySet keys{};
  uint32_t clientBuf = 21504;
};

bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n) {
    const ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool Recv(Client& c, Bytes* out) {
  uint8_t head[4];
  if (!ReadAll(c.fd, head, 4)) return false;
  const uint32_t w0 = uint32_t{head[0]} | uint32_t{head[1]} << 8 | uint32_t{head[2]} << 16 |
                      uint32_t{head[3]} << 24;
  const uint32_t len = w0 & zad::remote::kAdmLenMask;
  if (len < 8) return false;
  Bytes b(len);
  memcpy(b.data(), head, 4);
  if (!ReadAll(c.fd, b.data() + 4, len - 4)) return false;
  EncryptDecryptUserBuff(b.data() + 4, len - 4, 2, &c.keys, 0);
  const bool lzo = (w0 & zad::remote::kAdmLzoBit) != 0;
  if (lzo) {
    Bytes plain(16 << 20);
    lzo_uint n = plain.size() - 4;
    if (lzo1x_decompress_safe(b.data() + 4, len - 4, plain.data() + 4, &n, nullptr) != LZO_E_OK) return false;
    plain.resize(n + 4);
    b = plain;
  }
  if (gAdm.log) {
    fprintf(gAdm.log, "adm recv %u len %u wire %u lzo %d client %d mode %u\n", Rd32(b, 4),
            static_cast<unsigned>(lzo ? b.size() : len), len, lzo ? 1 : 0,
            (w0 & zad::remote::kAdmClientBit) ? 1 : 0, c.keys.mode);
    fflush(gAdm.log);
  }
  Wr32(b, 0, static_cast<uint32_t>(b.size()));
  *out = b;
  return true;
}

// Sends a frame, compressed when that makes it shorter.
void Send(Client& c, Bytes f) {
  Wr32(f, 0, static_cast<uint32_t>(f.size()));
  static lzo_align_t work[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)];
  Bytes z(f.size() + f.size() / 16 + 64 + 3 + 4);
  lzo_uint n = 0;
  if (f.size() > 8 && lzo1x_1_compress(f.data() + 4, f.size() - 4, z.data() + 4, &n, work) == LZO_E_OK &&
      n + 4 < f.size()) {
    z.resize(n + 4);
    Wr32(z, 0, static_cast<uint32_t>(n + 4) | zad::remote::kAdmLzoBit);
    f = z;
  }
  EncryptDecryptUserBuff(f.data() + 4, static_cast<uint32_t>(f.size() - 4), 1, &c.keys, 0);
  SendBytes(c.fd, f);
}

Bytes Msg(uint32_t code, uint32_t len, uint32_t word2 = 0) {
  Bytes b = NewFrame(code, len);
  if (len >= 12) Wr32(b, 8, word2);
  return b;
}

void Log(const std::string& s) {
  if (gAdm.log) {
    fprintf(gAdm.log, "adm %s\n", s.c_str());
    fflush(gAdm.log);
  }
}

std::string Block(const Bytes& f, uint32_t off, uint32_t len) {
  if (off + uint64_t{len} > f.size()) return "";
  return std::string(reinterpret_cast<const char*>(f.data() + off), len);
}

void Serve(Client& c) {
  if (gAdm.keys) SetKey(&c.keys, 1, gKeyAdminPub);
  c.keys.mode = gAdm.keys ? 1 : 0;
  Send(c, Msg(4000, 16, 1));  // the greeting
  Bytes f;
  if (!Recv(c, &f)) return;
  Log("logon " + std::to_string(Rd32(f, 8)) + " " + std::to_string(Rd32(f, 12)) + " words " +
      std::to_string(Rd32(f, 16)) + " " + std::to_string(Rd32(f, 20)) + " len " + std::to_string(f.size()));
  if (gAdm.refuse) return Send(c, Msg(zad::remote::kAdmError, 12, gAdm.refuse));
  if (gAdm.logonReply) {
    Send(c, Msg(gAdm.logonReply, 12));
    Recv(c, &f);
    return;
  }
  const bool logonWords = Rd32(f, 16) || Rd32(f, 20);
  Send(c, Msg(zad::remote::kAdmLogonOk, 12, gAdm.version));
  if (logonWords) {
    SetKey(&c.keys, 2, gAdm.logonKey);
    c.keys.mode = 2;
  }
  while (Recv(c, &f)) {
    const uint32_t code = Rd32(f, 4);
    switch (code) {
      case zad::remote::kAdmNames: {
        const uint32_t hl = Rd32(f, 8), ul = Rd32(f, 12);
        Log("names " + Block(f, 56, hl ? hl - 1 : 0) + " " + Block(f, 56 + hl, ul ? ul - 1 : 0));
        Send(c, Msg(zad::remote::kAdmAck, 8));
        break;
      }
      case zad::remote::kAdmSize:
        Log("size " + std::to_string(Rd32(f, 8)));
        c.clientBuf = Rd32(f, 8);
        Send(c, Msg(zad::remote::kAdmAck, 8));
        break;
      case zad::remote::kAdmInfo:
      case zad::remote::kAdmCmd: {
        const uint32_t l1 = Rd32(f, 16), l2 = Rd32(f, 20);
        const std::string b1 = Block(f, 24, l1), b2 = Block(f, 24 + l1, l2);
        const std::string what = std::to_string(Rd32(f, 8)) + "," + std::to_string(Rd32(f, 12)) + ":" + b1 + "|" + b2;
        Log((code == zad::remote::kAdmInfo ? "info " : "cmd ") + what.substr(0, 200));
        if (code == zad::remote::kAdmCmd) {
          Send(c, b1 == "FAIL" ? Msg(zad::remote::kAdmError, 12, 42) : Msg(zad::remote::kAdmAck, 8));
          break;
        }
        std::string data = what + std::string(strtoul(b1.c_str(), nullptr, 10), '#');
        Bytes r = Msg(4004, static_cast<uint32_t>(12 + data.size()), static_cast<uint32_t>(data.size()));
        memcpy(r.data() + 12, data.data(), data.size());
        if (b1 == "BADLEN") Wr32(r, 8, static_cast<uint32_t>(data.size() + 100));
        if (r.size() > c.clientBuf) {
          Send(c, Msg(zad::remote::kAdmSize, 12, static_cast<uint32_t>(r.size())));
          Bytes a;
          if (!Recv(c, &a)) return;
          if (Rd32(a, 4) != zad::remote::kAdmAck) break;
          c.clientBuf = (static_cast<uint32_t>(r.size()) + 1023) / 1024 * 1024;
        }
        Send(c, r);
        break;
      }
      case zad::remote::kAdmLogoff:
        Log("logoff");
        return;
      default:
        Send(c, Msg(zad::remote::kAdmError, 12, 99));
    }
  }
}

}  // namespace

int AdminMain(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  memcpy(gAdm.logonKey, gKeyAdminLog, 16);
  lzo_init();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--port") gAdm.port = atoi(v);
    else if (k == "--log") gAdm.log = fopen(v, "a");
    else if (k == "--version") gAdm.version = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    else if (k == "--refuse") gAdm.refuse = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    else if (k == "--logon-reply") gAdm.logonReply = static_cast<uint32_t>(strtoul(v, nullptr, 0));
    else if (k == "--adminlogon") zad::remote::PutKeyValue(gAdm.logonKey, strtoull(v, nullptr, 16));
    else if (k == "--keys") gAdm.keys = atoi(v) != 0;
  }
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(gAdm.port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 16) != 0) return 1;
  socklen_t al = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &al);
  printf("PORT %d\n", ntohs(a.sin_port));
  fflush(stdout);
  // One session at a time is all the tests need.
  for (;;) {
    Client c{};
    c.fd = accept(ls, nullptr, nullptr);
    if (c.fd < 0) continue;
    Log("accept");
    Serve(c);
    Log("close");
    close(c.fd);
  }
}

}  // namespace dataman
