// The AamDescriptor, the per-open state of an AAM index, and the AAM
// statements and engine routines that work on an FCB and its descriptor.
#pragma once
#include <cstdint>

#include "core/fcb.h"
#include "index/aam/aam_format.h"

namespace zad::aam {

// One entry of a parsed query.
struct AamQueryEntry {
  uint16_t kind;    // 0 F, 1 L, 2 R, 3 X; kQueryEnd ends the table
  uint16_t start;   // column; bit 15 of the key start kept
  uint16_t length;  // text length
  uint16_t extra;   // F: start positions to try; X: columns that must be blank
  const uint8_t* text;
};
constexpr uint16_t kQueryEnd = 0xFF;
constexpr uint16_t kKindF = 0, kKindL = 1, kKindR = 2, kKindX = 3;

struct AamCache;  // aam_cache.cpp

// Descriptor mode and flag bits.
constexpr uint8_t kDmOpt100000 = 0x80;
constexpr uint8_t kAfUpper = 0x01, kAfAppendish = 0x02, kAfRanOffStart = 0x04,
                  kAfOld87 = 0x40, kAf87B = 0x80;
// Query state bits.
constexpr uint8_t kQsEntry = 0x01, kQsHashed = 0x02;

}  // namespace zad::aam

// The head has the shape of an FCB's head (descriptor, name, directory,
// their lengths, mode), so the open and name-reporting routines take either.
struct AamDescriptor {
  int32_t descriptor;  // index file; 0 while not open
  char* name;          // owned: resolved index name
  char* openDir;       // owned: working directory at open
  uint16_t nameLen;
  uint16_t dirLen;
  uint8_t mode;        // kMode* bits, 0x80 for open option 0x100000
  uint8_t aamFlags;    // kAf* bits
  uint8_t headerSectors;
  uint8_t queryState;
  uint16_t curByte;    // current record: byte index in a sector
  uint8_t curMask;     // and its bit
  uint16_t mapByte;    // search position in the candidate map
  uint16_t mapBit;     // 0-7; mapMask 0 means no bit of mapByte selected yet
  uint8_t mapMask;
  uint64_t baseSector; // 256 times the current block number
  uint64_t dataPos;    // data position the search stands on; ~0 after a search ended
  uint8_t* slotScan;   // scan pointer inside a variable-length slot, or null
  uint8_t* slotEnd;    // end of the slot being scanned
  uint64_t slotPos;    // data position of the slot being scanned
  uint32_t slotValid;  // file bytes in the buffer from the slot's first byte
  uint64_t freeHint;   // Exclusive files: no block before this one has a free slot
  uint8_t* recordBuf;  // the FCB's record data
  zad::aam::AamHeader header;
  uint8_t sector[zad::aam::kSectorSize];  // single sectors, or the candidate map
  uint8_t signature[256];                 // KeySignature
  zad::aam::AamQueryEntry query[zad::aam::kMaxKeys + 1];
  uint8_t* keyTextAlloc;  // owned: 4 bytes, then the copy of the last key text
  char* keyText;
  uint32_t keyTextCap;
  zad::aam::AamCache* cache;  // owned: cached index blocks and the read window, or null
};

inline AamDescriptor* AamDesc(FCB* f) { return static_cast<AamDescriptor*>(f->context); }
