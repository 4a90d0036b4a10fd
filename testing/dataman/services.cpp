// Transactions and FILEPI are kept as each peer's state (level, handles
// held); stream handles are descriptors of the served files.
#include "testing/dataman/services.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "api/va_api.h"
#include "core/filename_ops.h"
#include "core/global.h"
#include "util/aamdex.h"
#include "util/cmd.h"
#include "testing/dataman/fileops.h"

namespace dataman {
namespace {

// Everything one peer holds between requests. The entry appears at the peer's first recognised
// request and stays until ServicesDropPeer. The descriptors are plain ints with no destructor
// behind them, so erasing an entry without closing them first would leak them.
struct PeerState {
  int copyFd = -1;  // the side of a copy this peer has open
  uint32_t copyBlock = 0;
  // Zero means no transaction is open; 0x5021 is refused in that state.
  uint32_t transLevel = 0;
  std::map<uint32_t, int> spools;  // print spool handle -> descriptor
  std::string command;  // a utility waiting for the answer to its progress line
  // Zero means no utility is waiting, and 0x5018 is then refused.
  uint32_t commandOp = 0;
  uint8_t commandMode = 0;
  bool filepi = false;
  std::map<uint32_t, int> streams;  // handle -> descriptor
  // Streams and spools both draw from this counter, so a stream and a spool opened one after the
  // other get different numbers.
  uint32_t nextHandle = 7;
};

std::map<int, PeerState> gPeers;
std::string gDir = ".";

Bytes Ack() { return NewFrame(0x5100, 12); }

// The text field is 33 bytes at offset 20, so snprintf cuts the message to 32 characters plus NUL.
// The name follows at 53 with its own NUL: a five-letter name gives a frame of 59 bytes, the NUL
// in byte 58.
Bytes Refuse(uint16_t code, uint32_t detail, const char* text, const std::string& name = "") {
  Bytes b = NewFrame(0x5101, static_cast<uint32_t>(54 + name.size()));
  Wr32(b, 12, code);
  Wr32(b, 16, detail);
  snprintf(reinterpret_cast<char*>(b.data() + 20), 33, "%s", text);
  memcpy(b.data() + 53, name.c_str(), name.size() + 1);
  return b;
}

// The NUL-terminated text at off, or false when it does not end in the frame.
bool TextAt(const Bytes& req, size_t off, std::string* out) {
  // An off at or past the end of the frame skips the loop and gives false, so a true result also
  // proves that the bytes before off exist.
  for (size_t i = off; i < req.size(); ++i)
    if (req[i] == 0) {
      out->assign(reinterpret_cast<const char*>(req.data() + off), i - off);
      return true;
    }
  return false;
}

// An absolute name is used as it is; any other is placed under gDir. An empty name is legal here,
// since name[0] then reads the NUL, and it yields the directory followed by a slash.
std::string PathOf(const std::string& name) { return name[0] == '/' ? name : gDir + "/" + name; }

// Bit 0x8 picks the longer reply, which adds two file times and moves the error, handle and path
// fields. Both starting sizes count the path's NUL: 28 + 1 and 48 + 1.
Bytes StreamOpen(PeerState& s, const Bytes& req) {
  const uint32_t bits = Rd32(req, 12);
  std::string name;
  const bool info = bits & 0x8;
  Bytes r = NewFrame(info ? 0x5456 : 0x5450, info ? 49 : 29);
  const size_t errAt = info ? 16 : 12, handleAt = info ? 20 : 16;
  // The handle field starts as all ones so that both error returns below carry an invalid handle.
  Wr32(r, handleAt, 0xFFFFFFFFu);
  if (!TextAt(req, 16, &name) || name.empty()) {
    Wr32(r, errAt, ENOENT);
    return r;
  }
  const std::string path = PathOf(name);
  // Bit 0x1 creates the file or empties an existing one; without it the file has to exist.
  int fd = (bits & 0x1) ? open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                        : open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A file that cannot be opened for writing is tried again read-only. If that fails too, the
  // errno reported is the one from this second attempt.
  if (fd < 0 && !(bits & 0x1)) fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Wr32(r, errAt, static_cast<uint32_t>(errno));
    return r;
  }
  const uint32_t h = s.nextHandle++;
  s.streams[h] = fd;
  const size_t nameAt = info ? 48 : 28;
  // The frame grows to fit the resolved path, so its length word must be written again. For the
  // path "./x" the short form becomes 28 + 3 + 1 = 32 bytes.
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
  // Reply numbers lie 0x50 above the request, 0x5401 giving 0x5451, except that 0x5404 is answered
  // by 0x5455.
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
      // The reply is made at the full requested size so that read can fill it in place, then cut
      // to what arrived. Asking for 100 bytes with 30 left shrinks it from 120 to 50 bytes with
      // result 30; at end of file it is 20 bytes with result 0.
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
      // The 64-bit constant keeps the sum from wrapping. In 32 bits, n = 0xFFFFFFF0 would give 12
      // and pass the test.
      if (28ull + n > req.size()) return StreamReply(replyOp, 20, EINVAL, 0xFFFFFFFFu);
      const ssize_t put = write(fd, req.data() + 28, n);
      // A short write is returned as its count with error 0, so the peer has to compare it with
      // what it sent. A failure turns -1 into all ones.
      return StreamReply(replyOp, 20, put < 0 ? errno : 0, static_cast<uint32_t>(put));
    }
    // Reached by 0x5404 alone, as ServeServices sends 0x5400 to StreamOpen. The handle is dropped
    // even if close reports an error, so using it again gives EBADF.
    default: {
      const int c = close(fd);
      s.streams.erase(it);
      return StreamReply(replyOp, 20, c < 0 ? errno : 0, static_cast<uint32_t>(c));
    }
  }
}


// A statement's result: an acknowledgement, or the error reply of its code.
Bytes Result(uint32_t code) { return code ? Refuse(static_cast<uint16_t>(code), 0, "Statement failed") : Ack(); }

// The statements by name, run with the library's own code on the served files.
Bytes Names(PeerState& s, const Bytes& req, uint32_t op) {
  ZadAdezadInit();
  // As the host of the statements it holds the search path of PATH.
  static char searchPath[1024];
  // The buffer is static because pGlobalU keeps the pointer after this call returns, and all peers
  // share it. A path buffer that is already installed is left alone.
  if (pGlobalU && pGlobalU->searchPath == nullptr) {
    pGlobalU->searchPath = searchPath;
    pGlobalU->searchPathCap = sizeof searchPath - 1;
  }
  std::string a, b;
  switch (op) {
    case 0x5064:
      if (!TextAt(req, 13, &a)) return Refuse(0x4911, 1, "Bad name");
      // The option byte at 12 can be read without its own check, since TextAt found a NUL at 13 or
      // later.
      return Result(FhErase(PathOf(a).c_str(), req[12]));
    case 0x5065:
    case 0x5090: {
      // n1 counts the first name with its NUL, and the second name starts right after it. For
      // "OLD" n1 is 4 and the second name is at 20. Requiring a.size() + 1 == n1 rejects a first
      // name with a NUL inside it.
      const uint32_t n1 = Rd32(req, 12);
      if (n1 == 0 || 16ull + n1 > req.size() || !TextAt(req, 16, &a) || a.size() + 1 != n1 ||
          !TextAt(req, 16 + n1, &b))
        return Refuse(0x4911, 1, "Bad names");
      if (op == 0x5065) return Result(FhRename(PathOf(a).c_str(), PathOf(b).c_str()));
      return Result(FhCopyFile(PathOf(a).c_str(), PathOf(b).c_str()));
    }
    case 0x5066: {
      if (!TextAt(req, 16, &a)) return Refuse(0x4911, 1, "Bad name");
      uint8_t rec[zad::kFindRecordMax];
      const int32_t r = FhFindFile(PathOf(a).c_str(), rec, Rd32(req, 12));
      // Results below -1 are negated error codes. Both -1 and 0 go back as the result word with no
      // record, and a positive value is the length of the record that follows.
      if (r < -1) return Refuse(static_cast<uint16_t>(-r), 0, "FINDFILE failed");
      Bytes out = NewFrame(0x5162, 16 + (r > 0 ? static_cast<uint32_t>(r) : 0));
      Wr32(out, 12, static_cast<uint32_t>(r));
      if (r > 0) memcpy(out.data() + 16, rec, static_cast<size_t>(r));
      return out;
    }
    case 0x5069: {
      if (!TextAt(req, 20, &a)) return Refuse(0x4911, 1, "Bad name");
      char buf[1024] = {};
      // room goes in as the space available and comes out as the length to send. A request for
      // 4000 bytes is held to the 1024 of buf.
      uint32_t room = Rd32(req, 16) < sizeof buf ? Rd32(req, 16) : sizeof buf;
      // An empty name stays empty here; PathOf would turn it into the served directory.
      const std::string t = a.empty() ? a : PathOf(a);
      FhPath(t.c_str(), static_cast<uint32_t>(t.size()), Rd32(req, 12), buf, &room);
      Bytes out = NewFrame(0x5165, 16 + room);
      Wr32(out, 12, room);
      memcpy(out.data() + 16, buf, room);
      out[10] = pGlobalU ? pGlobalU->over : 1;  // the statement's OVER
      return out;
    }
    case 0x5091: {
      // A peer has one copy side open at a time, so a second open is refused until 0x5094 closes
      // the first. Byte 16 equal to 1 opens the target for writing, any other value the source for
      // reading.
      if (!TextAt(req, 17, &a) || s.copyFd >= 0) return Refuse(0x4972, 1, "Bad copy open");
      const std::string path = PathOf(a);
      s.copyFd = req[16] == 1 ? open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                              : open(path.c_str(), O_RDONLY | O_CLOEXEC);
      // The block size given at open fixes how much each later 0x5092 asks for, as that request's
      // own length is not consulted.
      s.copyBlock = Rd32(req, 12);
      return s.copyFd < 0 ? Refuse(0x4972, static_cast<uint32_t>(errno), "Cannot open", a) : Ack();
    }
    case 0x5092: {
      Bytes out = NewFrame(0x5190, 16 + s.copyBlock);
      const ssize_t got = s.copyFd < 0 ? -1 : read(s.copyFd, out.data() + 16, s.copyBlock);
      if (got < 0) return Refuse(0x4972, 2, "Read failed");
      out.resize(16 + static_cast<size_t>(got));
      Wr32(out, 0, static_cast<uint32_t>(out.size()));
      // A count of 0 in a 16-byte frame is how the peer learns that the source has ended.
      Wr32(out, 12, static_cast<uint32_t>(got));
      return out;
    }
    case 0x5093: {
      const uint32_t n = Rd32(req, 12);
      // The descriptor and the bounds are tested before write runs. A partial write counts as a
      // failure here, unlike in StreamOp.
      if (s.copyFd < 0 || 16ull + n > req.size() ||
          write(s.copyFd, req.data() + 16, n) != static_cast<ssize_t>(n))
        return Refuse(0x4972, 3, "Write failed");
      return Ack();
    }
    default:
      // Closing with nothing open is acknowledged too, so a peer may repeat it.
      if (s.copyFd >= 0) close(s.copyFd);
      s.copyFd = -1;
      return Ack();
  }
}

// The time of day of the server's clock.
Bytes TimeOfDay() {
  const time_t now = time(nullptr);
  struct tm t{};
  localtime_r(&now, &t);
  Bytes r = NewFrame(0x5015, 32);
  Wr32(r, 12, static_cast<uint32_t>(now));
  Wr32(r, 16, static_cast<uint32_t>(t.tm_year + 1900));
  Wr32(r, 20, static_cast<uint32_t>(t.tm_yday));
  // These go into bytes 24 to 30. The month is shifted to 1 to 12, while the weekday stays 0 for
  // Sunday and the day of the year above counts from 0. An unknown daylight-saving state, which is
  // negative, is sent as 0.
  const int f[] = {t.tm_sec, t.tm_min, t.tm_hour, t.tm_mday, t.tm_mon + 1, t.tm_wday, t.tm_isdst > 0};
  for (int i = 0; i < 7; ++i) r[24 + i] = static_cast<uint8_t>(f[i]);
  return r;
}

// SORT, INDEX and AAMDEX: one progress line first; once it is answered the
// command runs with the library's own utilities and its result ends it.
Bytes Utility(PeerState& s, const Bytes& req, uint32_t op) {
  // 0x5016 and 0x5019 store a command and return its progress line; 0x5018 is the peer's answer
  // that makes it run. A new start replaces a command still waiting.
  if (op != 0x5018) {
    // The minimum of 15 bytes keeps the size() - 15 below from wrapping. The text runs from 14 up
    // to the frame's last byte, which is left out, and is then cut at its first NUL.
    if (req.size() < 15 || req[13] != 1) return Refuse(0x4980, 16, "Bad utility request");
    s.command.assign(reinterpret_cast<const char*>(req.data() + 14), req.size() - 15);
    s.command.resize(strnlen(s.command.c_str(), s.command.size()));
    s.commandOp = op;
    s.commandMode = req[12];
    const std::string line = "Starting " + s.command;
    Bytes r = NewFrame(0x5017, static_cast<uint32_t>(18 + line.size()));
    memcpy(r.data() + 17, line.c_str(), line.size() + 1);
    return r;
  }
  if (s.commandOp == 0) return Refuse(0x4980, 18, "No utility running");
  ZadAdezadInit();
  // The utilities are given a writable, NUL-terminated copy, so s.command itself is not exposed to
  // them.
  std::vector<char> text(s.command.begin(), s.command.end());
  text.push_back(0);
  const int32_t rc = s.commandOp == 0x5019 ? FhAamIndex(0, nullptr, text.data(), nullptr, nullptr)
                                           : FhSortIndex(0, nullptr, text.data(), nullptr, nullptr, s.commandMode);
  // Cleared after the run, so a second 0x5018 is refused instead of running the command again.
  s.commandOp = 0;
  Bytes r = NewFrame(0x5017, 18);
  Wr32(r, 12, static_cast<uint32_t>(rc));
  // Byte 16 set to 1 marks the final reply, with the utility's return code in the word before it.
  r[16] = 1;
  return r;
}

// Print spool files: opened in the served directory (overwritten or
// appended to, as the open's first byte argument asks), written as sent.
Bytes Spool(PeerState& s, const Bytes& req, uint32_t op) {
  if (op == 0x5080) {
    std::string name;
    if (req.size() < 24 || !TextAt(req, 23, &name) || name.empty()) return Refuse(0x5310, 1, "Bad spool open");
    const std::string path = PathOf(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (req[22] ? O_TRUNC : O_APPEND), 0666);
    if (fd < 0) return Refuse(0x5310, static_cast<uint32_t>(errno), "Cannot open", name);
    const uint32_t h = s.nextHandle++;
    s.spools[h] = fd;
    Bytes r = NewFrame(0x5180, 16);
    Wr32(r, 12, h);
    return r;
  }
  // The other three spool requests all name their file by the handle at 12.
  auto it = s.spools.find(Rd32(req, 12));
  if (it == s.spools.end()) return Refuse(0x5316, 9, "Not a spool file");
  if (op == 0x5082) {
    const uint32_t n = Rd32(req, 16);
    // One request may carry at most 1024 bytes, and all of them must lie inside the frame.
    if (20ull + n > req.size() || n > 1024) return Refuse(0x5315, 1, "Bad spool bytes");
    if (write(it->second, req.data() + 20, n) != static_cast<ssize_t>(n)) return Refuse(0x5315, 2, "Write failed");
  } else if (op == 0x5081 && req[16] == 0) {
    // 0x5081 closes the file when byte 16 is zero. With another value there, and for 0x5083, the
    // handle is checked and acknowledged but stays open.
    close(it->second);
    s.spools.erase(it);
  }
  return Ack();
}

// The HTTP relay answers from the request itself: buffer 1 holds blocks A,
// B and C, buffer 2 blocks D and E, buffer 3 block F; the result words are
// the request's words 3 and 13.
Bytes Http(const Bytes& req) {
  if (req.size() < 108) return Refuse(0x4980, 126, "Bad relay request");
  // Positions in the request of the offset and length words of blocks A to F, in that order. The
  // offsets they hold count from byte 104.
  const size_t offAt[6] = {16, 20, 24, 64, 84, 92}, lenAt[6] = {28, 32, 36, 68, 88, 96};
  Bytes blk[6];
  for (int i = 0; i < 6; ++i) {
    // Held in 64 bits so that 104 + off + len cannot wrap past the bounds test.
    const uint64_t off = Rd32(req, offAt[i]), len = Rd32(req, lenAt[i]);
    if (104 + off + len > req.size()) return Refuse(0x4980, 126, "Bad relay block");
    blk[i].assign(req.begin() + static_cast<long>(104 + off), req.begin() + static_cast<long>(104 + off + len));
  }
  Bytes b1 = blk[0], b2 = blk[3], b3 = blk[5];
  b1.insert(b1.end(), blk[1].begin(), blk[1].end());
  b1.insert(b1.end(), blk[2].begin(), blk[2].end());
  b2.insert(b2.end(), blk[4].begin(), blk[4].end());
  // With blocks A to F of 10, 5, 0, 4, 0 and 3 bytes, the buffers are 15, 4 and 3 bytes and the
  // frame is 62. The length words below are not in buffer order: buffer 3's is at 28 and buffer
  // 2's at 32, though the data follows as 1, 2, 3.
  Bytes r = NewFrame(0x5318, static_cast<uint32_t>(40 + b1.size() + b2.size() + b3.size()));
  Wr32(r, 16, 0x77);
  Wr32(r, 20, static_cast<uint32_t>(b1.size()));
  Wr32(r, 24, Rd32(req, 12));
  Wr32(r, 28, static_cast<uint32_t>(b3.size()));
  Wr32(r, 32, static_cast<uint32_t>(b2.size()));
  Wr32(r, 36, Rd32(req, 52));
  size_t at = 40;
  for (const Bytes* b : {&b1, &b2, &b3}) {
    // data() of an empty vector may be null, which memcpy must not be given even for zero bytes.
    if (!b->empty()) memcpy(r.data() + at, b->data(), b->size());
    at += b->size();
  }
  return r;
}

}  // namespace

// Applies to every peer, for names resolved from now on; descriptors already open keep their
// files.
void ServicesSetDir(const std::string& dir) { gDir = dir; }

// Closes what the peer left open and gives back its FILEPI before the entry goes, since the entry
// is the sole record of them. A peer with no entry is ignored.
void ServicesDropPeer(int peer) {
  auto it = gPeers.find(peer);
  if (it == gPeers.end()) return;
  for (auto& [h, fd] : it->second.streams) close(fd);
  if (it->second.copyFd >= 0) close(it->second.copyFd);
  for (auto& [h, fd] : it->second.spools) close(fd);
  if (it->second.filepi) UnFilepiServed();
  gPeers.erase(it);
}

// Returns false for an operation outside these services, leaving reply untouched. True means reply
// is filled, whether with a result or a refusal.
bool ServeServices(int peer, const Bytes& req, FILE* log, Bytes* reply) {
  const uint32_t op = Rd32(req, 4);
  const bool names = (op >= 0x5064 && op <= 0x5066) || op == 0x5069 || (op >= 0x5090 && op <= 0x5094);
  // 0x5017 is left out because it is the number of the replies Utility sends.
  const bool util = op == 0x5014 || (op >= 0x5016 && op <= 0x5019 && op != 0x5017);
  const bool spool = op >= 0x5080 && op <= 0x5083;
  const bool known = names || util || spool || op == 0x507E || op == 0x506A || (op >= 0x5020 && op <= 0x5026) || op == 0x5067 || op == 0x5068 ||
                     (op >= 0x5400 && op <= 0x5404);
  if (!known) return false;
  if (log) {
    fprintf(log, "req %04x ", op);
    for (uint8_t b : req) fprintf(log, "%02x", b);
    fputc('\n', log);
    fflush(log);
  }
  // Creates the state on first use. Coming after the known test, it makes no entry for operations
  // that are not served here.
  PeerState& s = gPeers[peer];
  if (names) {
    *reply = Names(s, req, op);
    return true;
  }
  if (spool) {
    *reply = Spool(s, req, op);
    return true;
  }
  if (op == 0x507E || op == 0x506A) {
    *reply = op == 0x507E ? Http(req) : Ack();
    return true;
  }
  if (util) {
    *reply = op == 0x5014 ? TimeOfDay() : Utility(s, req, op);
    return true;
  }
  switch (op) {
    case 0x5020: {
      const uint32_t n = Rd32(req, 12);
      // The frame must hold exactly n words after its five leading ones: n = 2 needs 28 bytes.
      if (req.size() != 4ull * (n + 5)) {
        *reply = Refuse(0x4980, 20, "Bad transaction start");
        return true;
      }
      // Set to 1 rather than raised, so a start inside an open transaction resets the level;
      // 0x5021 is what nests.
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
      // The peer's own level is taken as sent, and 0 ends the transaction.
      s.transLevel = Rd32(req, 12);
      *reply = Ack();
      return true;
    case 0x5023:
    case 0x5025:
      s.transLevel = 0;
      *reply = Ack();
      return true;
    case 0x5026:
      // The level sent is taken over only when no transaction is open; otherwise the current one
      // stands.
      if (s.transLevel == 0) s.transLevel = Rd32(req, 16);
      *reply = Ack();
      return true;
    case 0x5024:
      *reply = Ack();
      return true;
    case 0x5067: {
      // The files are held by this process, against every other process
      // that locks them.
      const uint32_t word = Rd32(req, 12), n = word & 0xFFFFFF;
      // A peer that already holds FILEPI is refused until it sends 0x5068.
      if (req.size() != 4ull * (n + 4) || s.filepi) {
        *reply = Refuse(0x4980, 67, "Bad FILEPI");
        return true;
      }
      std::vector<uint32_t> handles;
      for (uint32_t i = 0; i < n; ++i) handles.push_back(Rd32(req, 16 + 4 * i));
      const uint32_t r = FilepiServed(handles, (word & 0x2000000) != 0);
      if (log) {
        fprintf(log, "filepi %u files -> %x\n", n, r);
        fflush(log);
      }
      if (r != 0) {
        *reply = Refuse(static_cast<uint16_t>(r), 67, "FILEPI failed");
        return true;
      }
      // Set only after success, so that neither 0x5068 nor ServicesDropPeer releases locks this
      // peer did not get.
      s.filepi = true;
      *reply = Ack();
      return true;
    }
    case 0x5068:
      // A release with nothing held is acknowledged without calling UnFilepiServed, which takes no
      // peer.
      if (s.filepi) UnFilepiServed();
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
