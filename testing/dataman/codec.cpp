// The test data manager's frame codec.
#include "testing/dataman/codec.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <lzo/lzo1x.h>

namespace dataman {

namespace {

// A stream socket may hand over fewer bytes than asked for, so this loops until n have arrived. A
// read cut short by a signal is tried again; a closed peer or an error gives false. With n 0 it
// succeeds without touching the socket, which lets a frame of just its length word through.
bool RecvExact(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void Crypt(Link& l, uint8_t* p, size_t n, uint32_t dir) {
  EncryptDecryptUserBuff(p, static_cast<uint32_t>(n), dir, &l.keys, 0);
}

}  // namespace

Bytes NewFrame(uint32_t opcode, uint32_t length) {
  Bytes b(length, 0);
  Wr32(b, 0, length);
  Wr32(b, 4, opcode);
  return b;
}

// Fills only the schedules; the mode field of the key set stays as it was, so the caller sets it
// when the new key is to take effect.
void SetKey(CryptKeySet* k, uint32_t mode, const uint8_t key[16]) {
  if (mode == 2) squareGenerateRoundkeys(key, k->logonEnc, k->logonDec);
  else squareGenerateRoundkeys(key, k->publicEnc, k->publicDec);
}

bool SendBytes(int fd, const Bytes& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t s = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (s < 0 && errno == EINTR) continue;
    if (s <= 0) return false;
    done += static_cast<size_t>(s);
  }
  return true;
}

bool ReadFrame(Link& l, Received* out) {
  uint8_t head[4];
  if (!RecvExact(l.fd, head, 4)) return false;
  uint32_t w = uint32_t{head[0]} | (uint32_t{head[1]} << 8) | (uint32_t{head[2]} << 16) |
               (uint32_t{head[3]} << 24);
  // The top byte of the length word carries the flags: 0x12000040 is sequence number 2,
  // compressed, 64 bytes on the wire.
  out->seq = (w >> 24) & 3;
  out->compressed = (w & 0x10000000u) != 0;
  const uint32_t len = w & 0x00FFFFFF;
  out->wireLen = len;
  if (len < 4) return false;
  Bytes raw(len);
  memcpy(raw.data(), head, 4);
  if (!RecvExact(l.fd, raw.data() + 4, len - 4)) return false;
  l.lastRecvSeq = out->seq;
  Crypt(l, raw.data() + 4, len - 4, 2);
  if (!out->compressed) {
    Wr32(raw, 0, len);
    out->frame = std::move(raw);
    return true;
  }
  if (len < 9 || lzo_init() != LZO_E_OK) return false;
  // A compressed frame holds its full length in word 1, inside the encrypted part, and the packed
  // data from byte 8. What unpacks must fill exactly bytes 4 to the end.
  const uint32_t full = Rd32(raw, 4);
  if (full < 8 || full > 0x00FFFFFF) return false;
  Bytes f(full);
  lzo_uint n = full - 4;
  if (lzo1x_decompress_safe(raw.data() + 8, len - 8, f.data() + 4, &n, nullptr) != LZO_E_OK ||
      n != full - 4)
    return false;
  Wr32(f, 0, full);
  out->frame = std::move(f);
  return true;
}

bool ReadRaw(Link& l, uint32_t n, Bytes* out) {
  out->assign(n, 0);
  if (!RecvExact(l.fd, out->data(), n)) return false;
  Crypt(l, out->data(), n, 2);
  return true;
}

Bytes WriteFrame(Link& l, Bytes frame, bool hold) {
  const uint32_t len = static_cast<uint32_t>(frame.size());
  Wr32(frame, 0, len);
  Bytes wire;
  if (l.compress && len > 8 && lzo_init() == LZO_E_OK) {
    static lzo_align_t work[(LZO1X_1_MEM_COMPRESS + sizeof(lzo_align_t) - 1) / sizeof(lzo_align_t)];
    // LZO can make data longer, by a sixteenth plus 67 bytes at worst; the other 8 bytes are the
    // two length words.
    Bytes c(8 + len + len / 16 + 67);
    lzo_uint n = 0;
    if (lzo1x_1_compress(frame.data() + 4, len - 4, c.data() + 8, &n, work) == LZO_E_OK &&
        n + 8 < len) {
      c.resize(n + 8);
      Wr32(c, 0, static_cast<uint32_t>(n + 8) | 0x10000000u);
      Wr32(c, 4, len);
      wire = std::move(c);
    }
  }
  if (wire.empty()) wire = std::move(frame);
  Crypt(l, wire.data() + 4, wire.size() - 4, 1);
  // Word 0 is never encrypted, so the number can be added after Crypt.
  if (l.seq && wire.size() >= 5) {
    // A reply carries the sequence number of the request it answers.
    l.lastSentSeq = l.lastRecvSeq;
    Wr32(wire, 0, Rd32(wire, 0) | (l.lastSentSeq << 24));
  }
  if (!hold) SendBytes(l.fd, wire);
  return wire;
}

}  // namespace dataman
