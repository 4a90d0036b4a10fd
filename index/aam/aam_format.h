// The AAM index file format: the header in its two layouts (current and 87)
// and both byte orders, the block and bit addressing of the bit maps, the
// triplet hash tables and the hashing of key fields into a KeySignature.
// Every byte offset of an AAM file is defined here and nowhere else.
#pragma once
#include <cstddef>
#include <cstdint>

struct FCB;

// Hash tables: three rows of 256 cells (first, second, third character), and
// the upper-case translation of the comparison.
extern "C" {
extern const uint8_t HashUpper[768];
extern const uint8_t HashLower[768];
extern const uint8_t XlatUpper[256];
}

namespace zad::aam {

// File geometry. A block holds one record map and 255 hash bit maps of one
// sector each, 2048 records per block, one bit per record in every sector.
constexpr uint32_t kSectorSize = 256;
constexpr uint32_t kBlockSectors = 256;
constexpr uint32_t kBlockBytes = kSectorSize * kBlockSectors;  // 65536
constexpr uint32_t kRecordsPerBlock = kSectorSize * 8;         // 2048
constexpr uint32_t kHeaderSize = 768;    // current layout: 3 sectors
constexpr uint32_t kHeader87Size = 512;  // 87 layout: 2 sectors
constexpr uint32_t kHeaderSectors = 3, kHeader87Sectors = 2;
constexpr int kMaxKeys = 96, kMaxKeys87 = 95;
constexpr uint32_t kDataNameMax = 255;   // characters, current layout
constexpr uint32_t kDataName87Max = 46;  // characters, 87 layout

constexpr uint8_t BitMap[8] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80};

// Header flags (byte 6 / 87 byte 49).
constexpr uint8_t kHfUpper = 0x01, kHfVariable = 0x02, kHfCompress = 0x08,
                  kHfAppend = 0x20, kHfEorShift = 6;
// Version words as they read on this machine.
constexpr uint16_t kVersionNative = 0xFB04, kVersionSwapped = 0x04FB;
constexpr uint16_t kTag87Native = 0xFC03, kTag87Swapped = 0x03FC, kTag87SwappedAlt = 0x02FD;
constexpr uint16_t kKeyNotHashed = 0x8000;  // bit 15 of a key start

// Current layout offsets.
namespace off {
constexpr size_t kSignature = 0, kVersion = 4, kFlags = 6, kOsType = 7, kRecordLen = 8,
                 kPrimaryCol = 10, kPrimaryLen = 12, kPrimaryOp = 13, kPrimaryChars = 14,
                 kAamdexOpts = 22, kReserved23 = 23, kDontCare = 24, kKeyStarts = 32,
                 kKeyLens = 224, kDataName = 416, kDataNameSize = 352;
}  // namespace off
// 87 layout offsets.
namespace off87 {
constexpr size_t kNameLen = 0, kName = 1, kNameSize = 47, kDontCare = 48, kFlags = 49,
                 kRecordLen = 50, kPrimaryCol = 52, kPrimaryLen = 54, kPrimaryOp = 55,
                 kPrimaryChars = 56, kKeyStarts = 64, kTag = 254, kKeyLens = 256,
                 kAamdexOpts = 446, kReserved23 = 447, kZero = 448;
}  // namespace off87

// The header image in native byte order, field by field.
struct AamHeader {
  uint8_t signature[4];    // "VAAM"
  uint16_t version;        // kVersionNative, or kVersionSwapped for a file of the other order
  uint8_t flags;           // kHf* bits, EOR type in bits 6-7
  uint8_t osType;          // bits 0-1: 0 or 2
  uint16_t recordLen;      // without the end-of-record mark
  uint16_t primaryCol;     // 0-based
  uint8_t primaryLen;      // 0 to 8; 0: no primary selection
  uint8_t primaryOp;       // '=' or '#'
  uint8_t primaryChars[8];
  uint8_t aamdexOpts;      // byte 22
  uint8_t reserved23;      // byte 23
  uint8_t dontCare;        // don't-care character of queries
  uint16_t keyStart[kMaxKeys];  // bit 15: compared but not hashed
  uint16_t keyLen[kMaxKeys];    // the first 0 ends the key list
  char dataName[off::kDataNameSize];  // NUL-terminated
};

// Number of keys (up to the first length 0, at most 96).
int KeyCount(const AamHeader& h);
inline uint16_t KeyColumn(const AamHeader& h, int i) {
  return static_cast<uint16_t>(h.keyStart[i] & ~kKeyNotHashed);
}

// A fresh header: signature, native version word, everything else zero.
void InitAamHeader(AamHeader* h);

// Writes the current-layout header (768 bytes), in this machine's order or,
// with otherOrder, in the other one (version word and 16-bit fields swapped).
void EncodeAamHeader(const AamHeader& h, uint8_t out[kHeaderSize], bool otherOrder = false);
// Writes the 87 layout (512 bytes) from the image; otherOrder as above.
void EncodeAamHeader87(const AamHeader& h, uint8_t out[kHeader87Size], bool otherOrder = false);

// Swaps the record length, primary column, key starts and key lengths in place
// (the version word keeps its value).
void XlatAamHeader(AamHeader* h);

// What DecodeAamHeader found.
struct DecodedHeader {
  bool old87 = false;        // the file is in the 87 layout
  bool otherOrder = false;   // written on a machine of the other byte order
  uint32_t headerSectors = kHeaderSectors;
};

// Decodes and checks the header read from the start of an index file: n bytes
// (the count that the first read gave, 512 to 1024). The result is 0, or an
// error code with a detail number in *detail:
//   I15 bad version word or 87 tag; I20 (detail 11) unknown operating-system
//   type; I80 a header whose lengths, counts, columns or name do not hold
//   together (details 50 and up, one per check), so that no later statement
//   can divide by zero, overflow a field or read outside its buffers.
uint16_t DecodeAamHeader(const uint8_t* bytes, size_t n, AamHeader* h, DecodedHeader* info,
                         uint16_t* detail);

// Detail numbers of the header checks.
enum HeaderDetail : uint16_t {
  kDetOsType = 11,
  kDetShort = 50,
  kDetRecordLen = 51,
  kDetKeyLen = 52,
  kDetKeyColumns = 53,
  kDetPrimaryLen = 54,
  kDetPrimaryOp = 55,
  kDetPrimaryColumns = 56,
  kDetDataName = 57,
};

// Largest record length an index file may name (the block length, record
// length plus mark, stays within 32767).
constexpr uint16_t kMaxRecordLen = 32766;

// KeySignature bits.
constexpr uint8_t kSigQuery = 0x80, kSigNew = 0x01, kSigOld = 0x02;

// What the hash needs to know of the data file.
struct HashCtx {
  uint8_t eor0 = 10, eor1 = 0, eorLen = 1;  // end-of-record bytes
  bool old87 = false;                        // leave the key term out
  const uint8_t* xlat = nullptr;             // translation table for upper-case hashing
};
HashCtx HashCtxOf(const FCB* f);

// Hashes one key field or query fragment of length characters (with avail
// bytes readable from text, at least length) into sig. mode bit 0: the left
// anchor, bit 1: the right anchor. Returns 2 when a hash was set, else 0.
int TripletEx(int mode, const uint8_t* text, size_t length, size_t avail, uint16_t startCol,
              uint8_t dontCare, bool upper, uint8_t mask, uint8_t sig[256], const HashCtx& ctx,
              int keyNo);
int Triplet(int mode, const uint8_t* text, uint16_t startCol, uint8_t dontCare, bool upper,
            uint8_t mask, uint8_t sig[256], size_t length, size_t avail, const FCB* f,
            int keyNo);

// Hashes every key of the header over one record (record bytes at rec, avail
// readable) into the mask bit of sig, after clearing that bit everywhere.
// Variable-length records are walked by column; a key that starts beyond the
// record's end is skipped and the later keys are still hashed.
void HashRecordKeys(const AamHeader& h, const HashCtx& ctx, bool variable, const uint8_t* rec,
                    size_t avail, uint8_t mask, uint8_t sig[256]);

// Finds the byte of column col in a variable-length record (TABs cover the
// columns up to the next multiple of 8; a column inside a TAB gives the TAB).
// Returns the offset, or -1 when the end-of-record mark comes first.
long WalkToColumn(const uint8_t* rec, size_t avail, uint16_t col, const HashCtx& ctx);

// Record number and bit addressing.
inline uint64_t BlockOf(uint64_t r) { return r / kRecordsPerBlock; }
inline uint16_t ByteOf(uint64_t r) { return static_cast<uint16_t>((r % kRecordsPerBlock) / 8); }
inline uint8_t MaskOf(uint64_t r) { return BitMap[r % 8]; }
// File offset of sector s (0 record map, 1-255 hash h) of block b.
inline uint64_t SectorOffset(uint32_t headerSectors, uint64_t b, uint32_t s) {
  return (headerSectors + kBlockSectors * b + s) * static_cast<uint64_t>(kSectorSize);
}

// AamPositionRecord: the saved state of a search (little-endian).
namespace posrec {
constexpr size_t kDataPos = 0, kSlotOffset = 8, kKeyLen = 16, kMapByte = 20, kMapBit = 22,
                 kKeyText = 24;
}

}  // namespace zad::aam
