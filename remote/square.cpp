// The Square block cipher: 128-bit block and key, 8 rounds, with the
// designers' key schedule. The state is four row words; the byte of column j
// of a row sits at bits 31-8j. The tables are built at compile time from the
// cipher's definition: the S-box is the inverse in GF(2^8) modulo
// x^8+x^7+x^6+x^5+x^4+x^2+1 followed by an affine map, and theta multiplies
// each row by c(x) = 2 + x + x^2 + 3x^3 modulo x^4 + 1.
//
// The first theta^-1 and the key additions are folded into the schedule:
// encryption round keys 0-7 are theta of the evolved keys, so that each round
// is gamma, pi and theta through four tables, and the last round gamma and pi.
// Decryption runs the same structure with the inverse tables over the evolved
// keys in reverse order, its last key being theta of key 0.
#include <array>
#include <cstring>

#include "remote/crypt.h"

namespace {

constexpr int kRounds = 8;

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint16_t x = a;
  uint8_t r = 0;
  while (b) {
    if (b & 1) r ^= static_cast<uint8_t>(x);
    b >>= 1;
    x <<= 1;
    if (x & 0x100) x ^= 0x1F5;
  }
  return r;
}

struct Tables {
  std::array<uint8_t, 256> se{}, sd{};
  std::array<uint32_t, 256> te{}, td{};
};

constexpr uint32_t Rotr(uint32_t w, int n) { return (w >> n) | (w << (32 - n)); }

constexpr Tables MakeTables() {
  Tables t;
  // Rows of the affine map: output bit j is the parity of input & row j.
  constexpr uint8_t kAffine[8] = {0x01, 0x03, 0x05, 0x0F, 0x1F, 0x3D, 0x7B, 0xD6};
  for (int x = 0; x < 256; ++x) {
    // The inverse is x^254 (0 for 0).
    uint8_t inv = 1, base = static_cast<uint8_t>(x);
    for (int e = 254; e; e >>= 1) {
      if (e & 1) inv = GfMul(inv, base);
      base = GfMul(base, base);
    }
    uint8_t s = 0;
    for (int j = 0; j < 8; ++j) {
      uint8_t v = inv & kAffine[j];
      int parity = 0;
      while (v) {
        parity ^= v & 1;
        v >>= 1;
      }
      s |= static_cast<uint8_t>(parity << j);
    }
    s ^= 0xB1;
    t.se[x] = s;
    t.sd[s] = static_cast<uint8_t>(x);
  }
  for (int x = 0; x < 256; ++x) {
    uint8_t s = t.se[x];
    t.te[x] = (uint32_t{GfMul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) |
              GfMul(s, 3);
    uint8_t d = t.sd[x];
    t.td[x] = (uint32_t{GfMul(d, 0x0E)} << 24) | (uint32_t{GfMul(d, 0x09)} << 16) |
              (uint32_t{GfMul(d, 0x0D)} << 8) | GfMul(d, 0x0B);
  }
  return t;
}

constexpr Tables kT = MakeTables();

inline uint8_t Col(uint32_t w, int j) { return static_cast<uint8_t>(w >> (24 - 8 * j)); }

// Multiplies each row word by the polynomial with coefficients c0..c3.
void MulRows(const uint32_t in[4], uint32_t out[4], const uint8_t c[4]) {
  for (int i = 0; i < 4; ++i) {
    uint32_t w = in[i], r = 0;
    for (int j = 0; j < 4; ++j) {
      uint8_t b = 0;
      for (int k = 0; k < 4; ++k) b ^= GfMul(c[k], Col(w, (j - k + 4) & 3));
      r |= uint32_t{b} << (24 - 8 * j);
    }
    out[i] = r;
  }
}

// One full round through the four rotations of one table, then the round key.
void Round(const uint32_t in[4], uint32_t out[4], const std::array<uint32_t, 256>& t,
           const uint32_t key[4]) {
  for (int j = 0; j < 4; ++j)
    out[j] = t[Col(in[0], j)] ^ Rotr(t[Col(in[1], j)], 8) ^ Rotr(t[Col(in[2], j)], 16) ^
             Rotr(t[Col(in[3], j)], 24) ^ key[j];
}

// The last round: S-box and transposition only.
void Final(const uint32_t in[4], uint32_t out[4], const std::array<uint8_t, 256>& s,
           const uint32_t key[4]) {
  for (int j = 0; j < 4; ++j)
    out[j] = ((uint32_t{s[Col(in[0], j)]} << 24) | (uint32_t{s[Col(in[1], j)]} << 16) |
              (uint32_t{s[Col(in[2], j)]} << 8) | s[Col(in[3], j)]) ^
             key[j];
}

void Crypt(uint8_t block[16], SquareKeySchedule keys, const std::array<uint32_t, 256>& t,
           const std::array<uint8_t, 256>& s) {
  uint32_t a[4], b[4];
  zad::remote::SquareLoadWords(block, a);
  for (int i = 0; i < 4; ++i) a[i] ^= keys[0][i];
  for (int r = 1; r < kRounds; ++r) {
    Round(a, b, t, keys[r]);
    memcpy(a, b, sizeof a);
  }
  Final(a, b, s, keys[kRounds]);
  zad::remote::SquareStoreWords(b, block);
}

}  // namespace

namespace zad::remote {

void SquareLoadWords(const uint8_t* bytes, uint32_t words[4]) {
  for (int i = 0; i < 4; ++i)
    words[i] = uint32_t{bytes[4 * i]} | (uint32_t{bytes[4 * i + 1]} << 8) |
               (uint32_t{bytes[4 * i + 2]} << 16) | (uint32_t{bytes[4 * i + 3]} << 24);
}

void SquareStoreWords(const uint32_t words[4], uint8_t* bytes) {
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) bytes[4 * i + k] = static_cast<uint8_t>(words[i] >> (8 * k));
}

}  // namespace zad::remote

extern "C" {

void squareTransform(const uint32_t in[4], uint32_t out[4]) {
  static constexpr uint8_t kC[4] = {0x02, 0x01, 0x01, 0x03};
  uint32_t tmp[4];
  MulRows(in, tmp, kC);
  memcpy(out, tmp, sizeof tmp);
}

void squareGenerateRoundkeys(const uint8_t key[16], SquareKeySchedule enc,
                             SquareKeySchedule dec) {
  uint32_t k[kRounds + 1][4];
  zad::remote::SquareLoadWords(key, k[0]);
  for (int t = 1; t <= kRounds; ++t) {
    const uint32_t last = k[t - 1][3];
    k[t][0] = k[t - 1][0] ^ ((last << 8) | (last >> 24)) ^ (0x01000000u << (t - 1));
    k[t][1] = k[t - 1][1] ^ k[t][0];
    k[t][2] = k[t - 1][2] ^ k[t][1];
    k[t][3] = k[t - 1][3] ^ k[t][2];
  }
  for (int t = 0; t < kRounds; ++t) squareTransform(k[t], enc[t]);
  memcpy(enc[kRounds], k[kRounds], sizeof k[kRounds]);
  for (int t = 0; t < kRounds; ++t) memcpy(dec[t], k[kRounds - t], sizeof k[0]);
  memcpy(dec[kRounds], enc[0], sizeof k[0]);
}

void squareEncrypt(uint8_t block[16], SquareKeySchedule enc) { Crypt(block, enc, kT.te, kT.se); }

void squareDecrypt(uint8_t block[16], SquareKeySchedule dec) { Crypt(block, dec, kT.td, kT.sd); }

}  // extern "C"
