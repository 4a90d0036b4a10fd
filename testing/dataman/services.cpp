// Transactions and FILEPI are kept as each peer's state (level, handles
// held); stream handles are descriptors of the served files.
#include "testing/dataman/services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace dataman {
namespace {

struct PeerState {
  uint32_t transLevel = 0;
  bool filepi = false;
  std::map<uint32_t, int> streams;  // handle -> descriptor
  uint32_t nextHandle = 7;
};

std::map<int, PeerState> gPeers;
std::string gDir = ".";

Bytes Ack() { return NewFrame(0x5100, 12); }

Bytes Refuse(uint16_t code, uint32_t detail, const char* text) {
  Bytes b = NewFrame(0x5101, 54);
  Wr32(b, 12, code);
  Wr32(b, 16, detail);
  snprintf(reinterpret_cast<char*>(b.data() + 20), 33, "%s", text);
  return b;
}

// The NUL-terminated text at off, or false when it does not end in the frame.
bool TextAt(const Bytes& req, size_t off, std::string* out) {
  for (size_t i = off; i < req.size(); ++i)
    if (req[i] == 0) {
      out->assign(reinterpret_cast<const char*>(req.data() + off), i - off);
      return true;
    }
  return false;
}

std::string PathOf(const std::string& name) { return name[0] == '/' ? name : gDir + "/" + name; }

Bytes StreamOpen(PeerState& s, const Bytes& req) {
  const uint32_t bits = Rd32(req, 12);
  std::string name;
  const bool info = bits & 0x8;
  Bytes r = NewFrame(info ? 0x5456 : 0x5450, info ? 49 : 29);
  const size_t errAt = info ? 16 : 12, handleAt = info ? 20 : 16;
  Wr32(r, handleAt, 0xFFFFFFFFu);
  if (!TextAt(req, 16, &name) || name.empty()) {
    Wr32(r, errAt, ENOENT);
    return r;
  }
  const std::string path = PathOf(name);
  int fd = (bits & 0x1) ? open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                        : open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && !(bits & 0x1)) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Wr32(r, errAt, static_cast<uint32_t>(errno));
    return r;
  }
  const uint32_t h = s.nextHandle++;
  s.streams[h] = fd;
  const size_t nameAt = info ? 48 : 28;
  r.resize(nameAt + path.size() + 1, 0);
  Wr32(r, 0, static_cast<uint32_t>(r.size()));
  memcpy(r.data() + nameAt, path.c_str(), path.size() + 1);
  Wr32(r, handleAt, h);
  if (info) {
    struct stat st{};
    fstat(fd, &st);
    Wr32(r, 32, static_cast<uint32_t>(st.st_ctime));
    Wr32(r, 36, static_cast<uint32_t>(st.st_mtime));
  }
  return r;
}

// A reply of the stream family with the error number and result words.
Bytes StreamReply(uint32_t op, uint32_t len, int err, uint32_t result) {
  Bytes r = NewFrame(op, len);
  Wr32(r, 12, static_cast<uint32_t>(err));
  Wr32(r, 16, result);
  return r;
}

Bytes StreamOp(PeerState& s, const Bytes& req, uint32_t op) {
  auto it = s.streams.find(Rd32(req, 12));
  const uint32_t replyOp = op == 0x5404 ? 0x5455 : op + 0x50;
  if (it == s.streams.end()) return StreamReply(replyOp, 20, EBADF, 0xFFFFFFFFu);
  const int fd = it->second;
  switch (op) {
    case 0x5401: {
      const off_t p = lseek(fd, static_cast<off_t>(Rd32(req, 20)), static_cast<int>(Rd32(req, 16)));
      return StreamReply(replyOp, 20, p < 0 ? errno : 0, p < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(p));
    }
    case 0x5402: {
      const uint32_t n = Rd32(req, 24);
      Bytes r = StreamReply(replyOp, 20 + n, 0, 0);
      const ssize_t got = read(fd, r.data() + 20, n);
      if (got < 0) return StreamReply(replyOp, 20, errno, 0xFFFFFFFFu);
      r.resize(20 + static_cast<size_t>(got));
      Wr32(r, 0, static_cast<uint32_t>(r.size()));
      Wr32(r, 16, static_cast<uint32_t>(got));
      return r;
    }
    case 0x5403: {
      const uint32_t n = Rd32(req, 24);
      if (28ull + n > req.size()) return StreamReply(replyOp, 20, EINVAL, 0xFFFFFFFFu);
      const ssize_t put = write(fd, req.data() + 28, n);
      return StreamReply(replyOp, 20, put < 0 ? errno : 0, static_cast<uint32_t>(put));
    }
    default: {
      const int c = close(fd);
      s.streams.erase(it);
      return StreamReply(replyOp, 20, c < 0 ? errno : 0, static_cast<uint32_t>(c));
    }
  }
}

}  // namespace

void ServicesSetDir(const std::string& dir) { gDir = dir; }

void ServicesDropPeer(int peer) {
  auto it = gPeers.find(peer);
  if (it == gPeers.end()) return;
  for (auto& [h, fd] : it->second.streams) close(fd);
  gPeers.erase(it);
}

bool ServeServices(int peer, const Bytes& req, FILE* log, Bytes* reply) {
  const uint32_t op = Rd32(req, 4);
  const bool known = (op >= 0x5020 && op <= 0x5026) || op == 0x5067 || op == 0x5068 ||
                     (op >= 0x5400 && op <= 0x5404);
  if (!known) return false;
  if (log) {
    fprintf(log, "req %04x ", op);
    for (uint8_t b : req) fprintf(log, "%02x", b);
    fputc('\n', log);
    fflush(log);
  }
  PeerState& s = gPeers[peer];
  switch (op) {
    case 0x5020: {
      const uint32_t n = Rd32(req, 12);
      if (req.size() != 4ull * (n + 5)) {
        *reply = Refuse(0x4980, 20, "Bad transaction start");
        return true;
      }
      s.transLevel = 1;
      *reply = Ack();
      return true;
    }
    case 0x5021:
      if (s.transLevel == 0) {
        *reply = Refuse(0x4980, 21, "No transaction");
        return true;
      }
      ++s.transLevel;
      *reply = Ack();
      return true;
    case 0x5022:
      s.transLevel = Rd32(req, 12);
      *reply = Ack();
      return true;
    case 0x5023:
    case 0x5025:
      s.transLevel = 0;
      *reply = Ack();
      return true;
    case 0x5026:
      if (s.transLevel == 0) s.transLevel = Rd32(req, 16);
      *reply = Ack();
      return true;
    case 0x5024:
      *reply = Ack();
      return true;
    case 0x5067: {
      const uint32_t n = Rd32(req, 12) & 0xFFFFFF;
      if (req.size() != 4ull * (n + 4) || s.filepi) {
        *reply = Refuse(0x4980, 67, "Bad FILEPI");
        return true;
      }
      s.filepi = true;
      *reply = Ack();
      return true;
    }
    case 0x5068:
      s.filepi = false;
      *reply = Ack();
      return true;
    case 0x5400:
      *reply = StreamOpen(s, req);
      return true;
    default:
      *reply = StreamOp(s, req, op);
      return true;
  }
}

}  // namespace dataman
