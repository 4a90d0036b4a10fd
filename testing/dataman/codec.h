// The test data manager's own frame codec: length word with sequence bits and
// compressed flag, LZO1X-1 compression of bytes 4.. when it pays, and Square
// encryption of bytes 4.. under the peer's key set. Written apart from the
// library's transport so that each checks the other.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "remote/crypt.h"

namespace dataman {

using Bytes = std::vector<uint8_t>;

inline uint32_t Rd32(const Bytes& b, size_t off) {
  if (off + 4 > b.size()) return 0;
  return uint32_t{b[off]} | (uint32_t{b[off + 1]} << 8) | (uint32_t{b[off + 2]} << 16) |
         (uint32_t{b[off + 3]} << 24);
}
inline void Wr32(Bytes& b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int k = 0; k < 4; ++k) b[off + k] = static_cast<uint8_t>(v >> (8 * k));
}

// A frame of the given length with its length word and opcode.
Bytes NewFrame(uint32_t opcode, uint32_t length);

struct Link {
  int fd = -1;
  CryptKeySet keys{};     // mode 0: frames travel in clear
  bool compress = false;  // replies are compressed when it makes them shorter
  bool seq = false;       // sequence numbers on sent frames (resume on)
  uint32_t lastRecvSeq = 0;
  uint32_t lastSentSeq = 0;
};

struct Received {
  Bytes frame;         // uncompressed, decrypted, length word without flags
  uint32_t wireLen = 0;
  bool compressed = false;
  uint32_t seq = 0;
};

// Reads one frame: false when the peer closed or sent something unreadable.
bool ReadFrame(Link& l, Received* out);
// Reads n raw bytes and decrypts them all (a block without a length word).
bool ReadRaw(Link& l, uint32_t n, Bytes* out);
// Sends a frame: compressed when the link compresses and it pays, encrypted
// from byte 4, sequence number added when the link numbers frames. Returns
// the bytes as sent; hold: made ready but not sent.
Bytes WriteFrame(Link& l, Bytes frame, bool hold = false);
// Sends bytes exactly as given.
bool SendBytes(int fd, const Bytes& b);

// Builds the schedules of a key set from a 16-byte key for the given mode.
void SetKey(CryptKeySet* k, uint32_t mode, const uint8_t key[16]);

}  // namespace dataman
