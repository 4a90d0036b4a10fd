// Case-insensitive comparison, case mapping, byte-order swaps, Base64 and the
// compression work buffer: small helpers shared by every subsystem.
#include <cstring>
#include <utility>

#include "core/host.h"
#include "core/prologue.h"

namespace {
// Maps only ASCII a to z, whatever the locale; bytes above 127 pass unchanged, so accented letters
// compare by their raw value.
inline uint8_t Up(uint8_t c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }
constexpr char kB64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// -1 for characters outside the alphabet.
constexpr int B64Value(uint8_t c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

extern "C" {

int32_t strcmpi(const char* a, const char* b) {
  const auto* p = reinterpret_cast<const uint8_t*>(a);
  const auto* q = reinterpret_cast<const uint8_t*>(b);
  for (;; ++p, ++q) {
    int d = Up(*p) - Up(*q);
    // Testing one string's end is enough: with d zero, a NUL in p means q ended as well. A shorter
    // string differs at its NUL and sorts first.
    if (d != 0 || *p == 0) return d;
  }
}

// Unlike strcmpi it runs through NUL bytes up to n; n of 0 compares equal.
int32_t memicmp(const void* a, const void* b, uint32_t n) {
  const auto* p = static_cast<const uint8_t*>(a);
  const auto* q = static_cast<const uint8_t*>(b);
  for (uint32_t i = 0; i < n; ++i) {
    int d = Up(p[i]) - Up(q[i]);
    if (d != 0) return d;
  }
  return 0;
}

void ToLower(char* text) {
  for (; *text; ++text)
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text + 32);
}

uint32_t ToUpperC(uint8_t c) { return Up(c); }

// Reverses the bytes at p in place and also returns the new value, so a second call undoes the
// first. Going through bytes and memcpy lets p be unaligned.
uint16_t SwapU16x(void* p) {
  auto* b = static_cast<uint8_t*>(p);
  std::swap(b[0], b[1]);
  uint16_t v;
  memcpy(&v, b, 2);
  return v;
}

uint32_t SwapU32x(void* p) {
  auto* b = static_cast<uint8_t*>(p);
  std::swap(b[0], b[3]);
  std::swap(b[1], b[2]);
  uint32_t v;
  memcpy(&v, b, 4);
  return v;
}

uint64_t SwapU64x(void* p) {
  auto* b = static_cast<uint8_t*>(p);
  for (int i = 0; i < 4; ++i) std::swap(b[i], b[7 - i]);
  uint64_t v;
  memcpy(&v, b, 8);
  return v;
}

// Writes four characters for every three input bytes or part of them, plus a NUL that the returned
// count leaves out. The single byte 0x4D gives v = 0x4D0000, hence indexes 19 and 16 and the text
// TQ==.
uint32_t FhEncode64(const uint8_t* in, char* out, uint32_t n, uint32_t terminate) {
  uint32_t o = 0;
  for (uint32_t i = 0; i < n; i += 3) {
    uint32_t rest = n - i;
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (rest > 1) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (rest > 2) v |= in[i + 2];
    out[o++] = kB64[(v >> 18) & 63];
    out[o++] = kB64[(v >> 12) & 63];
    out[o++] = rest > 1 ? kB64[(v >> 6) & 63] : '=';
    out[o++] = rest > 2 ? kB64[v & 63] : '=';
  }
  if (terminate) out[o] = 0;
  return o;
}

uint32_t FhDecode64(const char* in, uint8_t* out, uint32_t n, uint32_t terminate) {
  uint32_t o = 0, acc = 0, have = 0;
  for (uint32_t i = 0; i < n; ++i) {
    int v = B64Value(static_cast<uint8_t>(in[i]));
    // Line breaks, blanks and the = padding are all skipped here, so the length of the last group
    // comes from have alone.
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out[o++] = static_cast<uint8_t>(acc >> 16);
      out[o++] = static_cast<uint8_t>(acc >> 8);
      out[o++] = static_cast<uint8_t>(acc);
      acc = 0;
      have = 0;
    }
  }
  // A final partial group gives its complete bytes: 2 chars -> 1, 3 chars -> 2.
  if (have >= 2) {
    // Moves the bits to where a full group has them: TQ leaves acc = 0x4D0, shifted by 12 to
    // 0x4D0000, which yields 0x4D. A lone leftover character holds only 6 bits and is dropped.
    acc <<= 6 * (4 - have);
    out[o++] = static_cast<uint8_t>(acc >> 16);
    if (have == 3) out[o++] = static_cast<uint8_t>(acc >> 8);
  }
  if (terminate) out[o] = 0;
  return o;
}

// Replaces the shared buffer without keeping its content. Size 0 just releases it and returns 0,
// the same value as a failed allocation.
uint32_t FhPtrCompressionSetup(uint32_t size) {
  GlobalFhData* g = pGlobalFhData;
  if (g == nullptr) return 0;
  if (g->compressBuf) OsFree(g->compressBuf);
  g->compressBuf = nullptr;
  g->compressBufSize = 0;
  if (size == 0) return 0;
  g->compressBuf = static_cast<uint8_t*>(OsMalloc(size));
  if (g->compressBuf == nullptr) return 0;
  // Set only once the allocation succeeded, so a nonzero size always comes with a buffer.
  g->compressBufSize = size;
  return 1;
}

}  // extern "C"
