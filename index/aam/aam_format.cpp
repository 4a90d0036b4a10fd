// The AAM header layouts and byte orders, the hash tables, and the triplet
// hash of key fields and query fragments.
#include "index/aam/aam_format.h"

#include <array>
#include <cstring>

#include "core/errors.h"
#include "core/fcb.h"
#include "core/global.h"

namespace zad::aam {
namespace {

// Ordinal of a character code: the hash position of the character, 0 for the
// characters that take part in no triplet.
constexpr int Ordinal(int c, bool upper) {
  // The ranges number the characters 1 to 94 without a gap: digits, upper case, lower case,
  // punctuation. Codes 0x80 to 0xFE become 96 to 222. With upper, the numbers 37 to 62 stay
  // unused, so every character that is not folded has the same number in both tables.
  if (c >= '0' && c <= '9') return c - '0' + 1;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 11;
  if (c >= 'a' && c <= 'z') return upper ? c - 'a' + 11 : c - 'a' + 37;
  if (c >= 0x21 && c <= 0x2F) return c - 0x21 + 63;
  if (c >= 0x3A && c <= 0x40) return c - 0x3A + 78;
  if (c >= 0x5B && c <= 0x60) return c - 0x5B + 85;
  if (c >= 0x7B && c <= 0x7E) return c - 0x7B + 91;
  if (c >= 0x80 && c <= 0xFE) {
    // Folded codes take the number of their upper-case partner; 0x81, for example, gets 0x9A - 32
    // = 122. The pairs must stay the same as in BuildXlatUpper, or translated and untranslated
    // text would hash differently.
    if (upper) {
      switch (c) {
        case 0x81: return 0x9A - 32;
        case 0x82: return 0x90 - 32;
        case 0x84: return 0x8E - 32;
        case 0x86: return 0x8F - 32;
        case 0x87: return 0x80 - 32;
        case 0x91: return 0x92 - 32;
        case 0x94: return 0x99 - 32;
        case 0xA4: return 0xA5 - 32;
        default: break;
      }
    }
    return c - 32;
  }
  return 0;
}

// Each character's ordinal is weighted by its place in the triplet: 100, 10 and 1, modulo 256. A
// cell of 0 tells TripletEx that the character cannot take part in a hash.
constexpr std::array<uint8_t, 768> BuildHash(bool upper) {
  std::array<uint8_t, 768> t{};
  for (int c = 0; c < 256; ++c) {
    int n = Ordinal(c, upper);
    t[c] = static_cast<uint8_t>((100 * n) % 256);
    t[256 + c] = static_cast<uint8_t>((10 * n) % 256);
    t[512 + c] = static_cast<uint8_t>(n % 256);
  }
  // Cells that the rule turns into 0 for a character that does hash.
  t['"'] = 255;
  // In the first row 100 * n is a multiple of 256 when n is 64, 128 or 192, which are '"', 0xA0
  // and 0xE0. Left at 0 they would look like characters without a hash. These values decide which
  // index sectors hold a record's bits, so changing them makes existing indexes unusable.
  t[0xA0] = 1;
  t[0xE0] = 1;
  if (!upper) t[256 + 0xA0] = 1;
  return t;
}

constexpr std::array<uint8_t, 256> BuildXlatUpper() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<uint8_t>(c);
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<uint8_t>(c - 'a' + 'A');
  t[0x81] = 0x9A;
  t[0x82] = 0x90;
  t[0x84] = 0x8E;
  t[0x86] = 0x8F;
  t[0x87] = 0x80;
  t[0x91] = 0x92;
  t[0x94] = 0x99;
  t[0xA4] = 0xA5;
  return t;
}

constexpr auto kHashUpper = BuildHash(true);
constexpr auto kHashLower = BuildHash(false);
constexpr auto kXlatUpper = BuildXlatUpper();

// The low byte comes first unless swap is set. The version word 0xFB04 is stored as 04 FB, and a
// file holding FB 04 reads as 0x04FB, which is kVersionSwapped.
uint16_t Get16(const uint8_t* p, bool swap) {
  uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
  return swap ? static_cast<uint16_t>((v >> 8) | (v << 8)) : v;
}
void Put16(uint8_t* p, uint16_t v, bool swap) {
  if (swap) v = static_cast<uint16_t>((v >> 8) | (v << 8));
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

}  // namespace
}  // namespace zad::aam

extern "C" {
// The macros unroll the constexpr tables into plain arrays with C linkage. The initializers are
// constants, so the tables are ready before any dynamic initialization runs.
extern const uint8_t HashUpper[768] = {
#define Z(i) zad::aam::kHashUpper[i]
#define R8(i) Z(i), Z(i + 1), Z(i + 2), Z(i + 3), Z(i + 4), Z(i + 5), Z(i + 6), Z(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
#define R256(i) R64(i), R64(i + 64), R64(i + 128), R64(i + 192)
    R256(0), R256(256), R256(512)};
#undef Z
// R8, R64 and R256 expand Z where they are used, so redefining Z is enough to point the same
// macros at another table.
#define Z(i) zad::aam::kHashLower[i]
extern const uint8_t HashLower[768] = {R256(0), R256(256), R256(512)};
#undef Z
#define Z(i) zad::aam::kXlatUpper[i]
extern const uint8_t XlatUpper[256] = {R256(0)};
#undef Z
#undef R8
#undef R64
#undef R256
}

namespace zad::aam {

int KeyCount(const AamHeader& h) {
  // The count is tested before the length is read, since a list of 96 keys has no 0 behind it.
  int n = 0;
  while (n < kMaxKeys && h.keyLen[n] != 0) ++n;
  return n;
}

void InitAamHeader(AamHeader* h) {
  memset(h, 0, sizeof *h);
  memcpy(h->signature, "VAAM", 4);
  h->version = kVersionNative;
}

// Swapping twice restores the values. Bit 15 of a key start has its meaning only in native order,
// so KeyColumn and the kKeyNotHashed test must wait until a foreign header has been through here.
// A length of 0 stays 0, so the end of the key list does not move.
void XlatAamHeader(AamHeader* h) {
  h->recordLen = Swap16(h->recordLen);
  h->primaryCol = Swap16(h->primaryCol);
  for (int i = 0; i < kMaxKeys; ++i) {
    h->keyStart[i] = Swap16(h->keyStart[i]);
    h->keyLen[i] = Swap16(h->keyLen[i]);
  }
}

void EncodeAamHeader(const AamHeader& h, uint8_t out[kHeaderSize], bool swap) {
  memset(out, 0, kHeaderSize);
  memcpy(out + off::kSignature, "VAAM", 4);
  // The constant is written rather than h.version, because a header decoded from a file of the
  // other order still carries kVersionSwapped although its fields are native. Only swap decides
  // the order on disk.
  Put16(out + off::kVersion, kVersionNative, swap);
  out[off::kFlags] = h.flags;
  out[off::kOsType] = h.osType;
  Put16(out + off::kRecordLen, h.recordLen, swap);
  Put16(out + off::kPrimaryCol, h.primaryCol, swap);
  out[off::kPrimaryLen] = h.primaryLen;
  out[off::kPrimaryOp] = h.primaryOp;
  memcpy(out + off::kPrimaryChars, h.primaryChars, 8);
  out[off::kAamdexOpts] = h.aamdexOpts;
  out[off::kReserved23] = h.reserved23;
  out[off::kDontCare] = h.dontCare;
  for (int i = 0; i < kMaxKeys; ++i) {
    Put16(out + off::kKeyStarts + 2 * i, h.keyStart[i], swap);
    Put16(out + off::kKeyLens + 2 * i, h.keyLen[i], swap);
  }
  // At most 255 characters go into the 352-byte field, so the memset leaves a NUL behind the name,
  // which CheckHeader requires on reading.
  size_t n = strnlen(h.dataName, kDataNameMax);
  memcpy(out + off::kDataName, h.dataName, n);
}

void EncodeAamHeader87(const AamHeader& h, uint8_t out[kHeader87Size], bool swap) {
  memset(out, 0, kHeader87Size);
  // A name longer than 46 characters is cut here, because the layout leaves 47 bytes for it.
  size_t n = strnlen(h.dataName, kDataName87Max);
  out[off87::kNameLen] = static_cast<uint8_t>(n);
  memcpy(out + off87::kName, h.dataName, n);
  out[off87::kDontCare] = h.dontCare;
  out[off87::kFlags] = h.flags;
  Put16(out + off87::kRecordLen, h.recordLen, swap);
  Put16(out + off87::kPrimaryCol, h.primaryCol, swap);
  out[off87::kPrimaryLen] = h.primaryLen;
  out[off87::kPrimaryOp] = h.primaryOp;
  memcpy(out + off87::kPrimaryChars, h.primaryChars, 8);
  // The 95 starts end at byte 254, where the tag begins, and the 95 lengths end at byte 446, where
  // aamdexOpts begins. A 96th key would overwrite both, so a header with 96 keys loses its last
  // one in this layout.
  for (int i = 0; i < kMaxKeys87; ++i) {
    Put16(out + off87::kKeyStarts + 2 * i, h.keyStart[i], swap);
    Put16(out + off87::kKeyLens + 2 * i, h.keyLen[i], swap);
  }
  Put16(out + off87::kTag, kTag87Native, swap);
  out[off87::kAamdexOpts] = h.aamdexOpts;
  out[off87::kReserved23] = h.reserved23;
}

namespace {

// The 87 header into the current image, fields kept as stored (the version
// word tells the byte order, as in the current layout).
uint16_t From87(const uint8_t* b, AamHeader* h, uint16_t* detail) {
  // The zeroed image gives key 96 a length of 0, which ends the list even when all 95 keys of this
  // layout are in use.
  InitAamHeader(h);
  uint16_t tag = Get16(b + off87::kTag, false);
  h->version = (tag == kTag87Swapped || tag == kTag87SwappedAlt) ? kVersionSwapped
                                                                  : kVersionNative;
  h->osType = 0;
  h->flags = b[off87::kFlags];
  h->recordLen = Get16(b + off87::kRecordLen, false);
  h->primaryCol = Get16(b + off87::kPrimaryCol, false);
  h->primaryLen = b[off87::kPrimaryLen];
  h->primaryOp = b[off87::kPrimaryOp];
  memcpy(h->primaryChars, b + off87::kPrimaryChars, 8);
  h->aamdexOpts = b[off87::kAamdexOpts];
  h->reserved23 = b[off87::kReserved23];
  h->dontCare = b[off87::kDontCare];
  for (int i = 0; i < kMaxKeys87; ++i) {
    h->keyStart[i] = Get16(b + off87::kKeyStarts + 2 * i, false);
    h->keyLen[i] = Get16(b + off87::kKeyLens + 2 * i, false);
  }
  size_t n = b[off87::kNameLen];
  // The length byte comes from the file, so it is checked before it sizes the copy.
  if (n > kDataName87Max) {
    *detail = kDetDataName;
    return kErrOther;
  }
  memcpy(h->dataName, b + off87::kName, n);
  h->dataName[n] = 0;
  return 0;
}

// The checks that make every later use of the header safe.
uint16_t CheckHeader(const AamHeader& h, bool old87, uint16_t* detail) {
  auto bad = [detail](uint16_t d) {
    *detail = d;
    return kErrOther;
  };
  if (h.recordLen == 0 || h.recordLen > kMaxRecordLen) return bad(kDetRecordLen);
  // A fixed-length key must lie inside the record: with a record length of 80, column 70 may have
  // length 10 but not 11. A variable-length key may reach past recordLen, up to kMaxRecordLen.
  bool fixed = !(h.flags & (kHfVariable | kHfCompress));
  int maxKeys = old87 ? kMaxKeys87 : kMaxKeys;
  for (int i = 0; i < maxKeys && h.keyLen[i] != 0; ++i) {
    // The sums are made in 32 bits, so a large column plus a large length cannot wrap around and
    // pass the limit.
    uint32_t col = KeyColumn(h, i), len = h.keyLen[i];
    if (len > kMaxRecordLen) return bad(kDetKeyLen);
    uint32_t limit = fixed ? h.recordLen : kMaxRecordLen;
    if (col + len > limit) return bad(kDetKeyColumns);
  }
  if (h.primaryLen > 8) return bad(kDetPrimaryLen);
  if (h.primaryLen != 0) {
    if (h.primaryOp != '=' && h.primaryOp != '#') return bad(kDetPrimaryOp);
    if (static_cast<uint32_t>(h.primaryCol) + h.primaryLen > h.recordLen)
      return bad(kDetPrimaryColumns);
  }
  // The NUL must lie within the first 256 bytes; the rest of the 352-byte field is not examined.
  if (memchr(h.dataName, 0, kDataNameMax + 1) == nullptr) return bad(kDetDataName);
  return 0;
}

}  // namespace

// On an error the header may be partly filled, so h is usable only after a result of 0.
uint16_t DecodeAamHeader(const uint8_t* b, size_t n, AamHeader* h, DecodedHeader* info,
                         uint16_t* detail) {
  *detail = 0;
  *info = DecodedHeader{};
  if (n < kHeader87Size) {
    *detail = kDetShort;
    return kErrOther;
  }
  // The signature cannot be mistaken for an 87 header: byte 0 there is the name length, at most
  // 46, while 'V' is 86.
  if (memcmp(b, "VAAM", 4) == 0) {
    if (n < kHeaderSize) {
      *detail = kDetShort;
      return kErrOther;
    }
    // Every field of the image is set in this branch, so no InitAamHeader is needed. A field added
    // to AamHeader must be read here too.
    memcpy(h->signature, b, 4);
    h->version = Get16(b + off::kVersion, false);
    h->flags = b[off::kFlags];
    h->osType = b[off::kOsType];
    h->recordLen = Get16(b + off::kRecordLen, false);
    h->primaryCol = Get16(b + off::kPrimaryCol, false);
    h->primaryLen = b[off::kPrimaryLen];
    h->primaryOp = b[off::kPrimaryOp];
    memcpy(h->primaryChars, b + off::kPrimaryChars, 8);
    h->aamdexOpts = b[off::kAamdexOpts];
    h->reserved23 = b[off::kReserved23];
    h->dontCare = b[off::kDontCare];
    for (int i = 0; i < kMaxKeys; ++i) {
      h->keyStart[i] = Get16(b + off::kKeyStarts + 2 * i, false);
      h->keyLen[i] = Get16(b + off::kKeyLens + 2 * i, false);
    }
    memcpy(h->dataName, b + off::kDataName, off::kDataNameSize);
  } else {
    uint16_t r = From87(b, h, detail);
    if (r != 0) return r;
    info->old87 = true;
    info->headerSectors = kHeader87Sectors;
  }
  // The swap has to come before CheckHeader: a record length of 80 from the other byte order reads
  // as 20480 until then.
  if (h->version == kVersionSwapped) {
    XlatAamHeader(h);
    info->otherOrder = true;
  } else if (h->version != kVersionNative) {
    return 0x4915;
  }
  if ((h->osType & 3) != 0 && (h->osType & 3) != 2) {
    *detail = kDetOsType;
    return 0x4920;
  }
  return CheckHeader(*h, info->old87, detail);
}

// The translation table is borrowed from the global data. While there is none, xlat is null and
// TripletEx looks up the raw bytes; HashUpper still folds case by itself.
HashCtx HashCtxOf(const FCB* f) {
  HashCtx c;
  c.eor0 = f->eorBytes[0];
  c.eor1 = f->eorBytes[1];
  c.eorLen = f->eorLen;
  c.old87 = (f->flagsG & kFgOld87) != 0;
  c.xlat = pGlobalFhData ? pGlobalFhData->aamXlatTable : nullptr;
  return c;
}

// Worked example: "CAT" as key 1 with HashUpper has the ordinals 13, 11 and 30. The inner triplet
// is 20 + 110 + 30 + 3 = 163. The left anchor adds 16 for "C" and 144 for "CA"; the right anchor
// adds 187 for "T" and 123 for "AT".
int TripletEx(int mode, const uint8_t* text, size_t length, size_t avail, uint16_t startCol,
              uint8_t dc, bool upper, uint8_t mask, uint8_t sig[256], const HashCtx& ctx,
              int keyNo) {
  if (length == 0) return 0;
  if (avail < length) avail = length;
  const uint8_t* T = upper ? HashUpper : HashLower;
  const uint8_t* row1 = T;
  const uint8_t* row2 = T + 256;
  const uint8_t* row3 = T + 512;
  const uint8_t* xl = upper ? ctx.xlat : nullptr;
  // The key number shifts the hashes, so the same text in two keys sets different bits. The sum
  // wraps modulo 256, and a result of 0 becomes 1 because sector 0 of a block is the record map.
  const unsigned keyTerm = ctx.old87 ? 0u : 3u * static_cast<unsigned>(keyNo);
  bool any = false;
  auto set = [&](unsigned v) {
    uint8_t h = static_cast<uint8_t>(v + keyTerm);
    if (h == 0) h = 1;
    sig[h] |= mask;
    any = true;
  };
  auto tr = [&](size_t i) -> uint8_t { return xl ? xl[text[i]] : text[i]; };
  // The end of record: the translated character is the mark's first byte and,
  // for a two-byte mark, the next raw byte its second.
  auto isEor = [&](size_t i, uint8_t c) {
    if (c != ctx.eor0) return false;
    if (ctx.eorLen < 2) return true;
    return i + 1 < avail && text[i + 1] == ctx.eor1;
  };

  // The left anchor hashes the first character alone and the first two together, with row weights
  // no inner triplet uses in that combination.
  if (mode & 1) {
    uint8_t a = tr(0);
    if (a != dc && row3[a] != 0) {
      set(row3[a]);
      if (length >= 2) {
        uint8_t b = tr(1);
        if (b != dc && row3[b] != 0) set(row2[a] + row3[b]);
      }
    }
  }

  // Inner triplets. A TAB stands for the columns up to the next tab stop, so
  // the field's last byte moves back by its width less one.
  long scanEnd = static_cast<long>(length) - 2;
  // p counts bytes and col counts columns; they drift apart at each TAB. For ten columns from
  // column 0 with a TAB as third byte, the TAB is 6 wide, so scanEnd drops from 8 to 3 and the
  // field ends at byte 4.
  long p = 0;
  unsigned col = startCol;
  auto tabWidth = [](unsigned c) { return 8u - (c % 8u); };
  while (p < scanEnd) {
    uint8_t a = tr(p);
    if (a == dc) {
      ++p;
      ++col;
      continue;
    }
    if (row1[a] == 0) {
      // The record ends inside the field: hashes set so far stay, but the right anchor is left out
      // because the function returns here.
      if (isEor(p, a)) return any ? 2 : 0;
      if (a == '\t') {
        unsigned w = tabWidth(col);
        col += w;
        scanEnd -= static_cast<long>(w) - 1;
      } else {
        ++col;
      }
      ++p;
      continue;
    }
    uint8_t b = tr(p + 1);
    if (b == dc) {
      ++p;
      ++col;
      continue;
    }
    if (row2[b] == 0) {
      if (isEor(p + 1, b)) return any ? 2 : 0;
      if (b == '\t') {
        unsigned w = tabWidth(col + 1);
        col += 1 + w;
        scanEnd -= static_cast<long>(w) - 1;
        // No triplet spans a TAB, so the scan resumes behind it, skipping the character before it
        // as well.
        p += 2;
      } else {
        ++p;
        ++col;
      }
      continue;
    }
    uint8_t c = tr(p + 2);
    if (c == dc) {
      ++p;
      ++col;
      continue;
    }
    if (row3[c] == 0) {
      if (isEor(p + 2, c)) return any ? 2 : 0;
      if (c == '\t') {
        unsigned w = tabWidth(col + 2);
        col += 2 + w;
        scanEnd -= static_cast<long>(w) - 1;
        p += 3;
      } else {
        ++p;
        ++col;
      }
      continue;
    }
    set(row1[a] + row2[b] + row3[c]);
    ++p;
    ++col;
  }

  if (mode & 2) {
    if (length < 2) {
      uint8_t a = tr(0);
      if (a != dc && row1[a] != 0) set(row1[a]);
    } else {
      // Jumping over a TAB can leave p one past scanEnd. Nine columns from column 0 with a TAB as
      // third byte give scanEnd 2 and p 3; stepping back makes p + 1 the ninth column. When the
      // TAB itself covers the field's end, p is still too large and no right anchor is set.
      if (p > scanEnd) --p;
      if (p <= scanEnd && p >= 0) {
        uint8_t b = tr(p + 1);
        if (b != dc && row1[b] != 0) {
          set(row1[b]);
          uint8_t a = tr(p);
          if (a != dc && row1[a] != 0) set(row1[a] + row2[b]);
        }
      }
    }
  }
  return any ? 2 : 0;
}

int Triplet(int mode, const uint8_t* text, uint16_t startCol, uint8_t dontCare, bool upper,
            uint8_t mask, uint8_t sig[256], size_t length, size_t avail, const FCB* f,
            int keyNo) {
  return TripletEx(mode, text, length, avail, startCol, dontCare, upper, mask, sig,
                   HashCtxOf(f), keyNo);
}

long WalkToColumn(const uint8_t* rec, size_t avail, uint16_t col, const HashCtx& ctx) {
  unsigned c = 0;
  size_t i = 0;
  while (i < avail) {
    uint8_t ch = rec[i];
    // The mark is tested before the column, so a column that falls on the end of record gives -1,
    // as does running out of bytes.
    if (ch == ctx.eor0 && (ctx.eorLen < 2 || (i + 1 < avail && rec[i + 1] == ctx.eor1)))
      return -1;
    // In "AB", TAB, "C" the columns 0 and 1 give offsets 0 and 1, columns 2 to 7 give the TAB at
    // offset 2, and column 8 gives offset 3.
    unsigned next = ch == '\t' ? (c / 8 + 1) * 8 : c + 1;
    if (col < next) return static_cast<long>(i);
    c = next;
    ++i;
  }
  return -1;
}

void HashRecordKeys(const AamHeader& h, const HashCtx& ctx, bool variable, const uint8_t* rec,
                    size_t avail, uint8_t mask, uint8_t sig[256]) {
  // Only the mask bit is cleared, so one signature can hold kSigOld hashes of one record image
  // beside kSigNew hashes of another.
  const uint8_t keep = static_cast<uint8_t>(~mask);
  for (int i = 0; i < 256; ++i) sig[i] &= keep;
  const bool upper = (h.flags & kHfUpper) != 0;
  for (int k = 0; k < kMaxKeys && h.keyLen[k] != 0; ++k) {
    // A skipped key still counts in k, so the key numbers of later keys, and with them their
    // hashes, do not change.
    if (h.keyStart[k] & kKeyNotHashed) continue;
    uint16_t col = h.keyStart[k];
    size_t at;
    if (variable) {
      long o = WalkToColumn(rec, avail, col, ctx);
      // A record that ends before this key's column gives this key no hashes;
      // the keys that follow may lie in earlier columns and are still hashed.
      if (o < 0) continue;
      at = static_cast<size_t>(o);
    } else {
      at = col;
    }
    if (at >= avail) continue;
    size_t len = h.keyLen[k];
    size_t left = avail - at;
    if (len > left) len = left;
    // left reaches past the field so that a two-byte mark can be recognized at its edge. The
    // column asked for is passed, not the TAB's own, so a key starting at column 5 inside a TAB
    // counts only the 3 columns left of it. 0xFF as don't-care excludes nothing, as it has no hash
    // anyway.
    TripletEx(3, rec + at, len, left, col, 0xFF, upper, mask, sig, ctx, k + 1);
  }
}

}  // namespace zad::aam
