// The file control block: the caller-owned record that every file statement
// takes. The library fills it at open, keeps all per-file state in it and frees
// what it hung on it at close.
#pragma once
#include <cstdint>

struct LockNode;
struct FileManagerConn;

// Open mode bits (FCB::mode).
constexpr uint8_t kModeExclusive = 0x01;
constexpr uint8_t kModeShare = 0x02;
constexpr uint8_t kModeRead = 0x04;
constexpr uint8_t kModeShareNF = 0x08;
constexpr uint8_t kModeReopenable = 0x10;  // closed by a keep-open close
constexpr uint8_t kModeSql = 0x40;         // set only by the host's SQL open

// End-of-record types.
constexpr uint8_t kEorCR = 0, kEorCRLF = 1, kEorLF = 2, kEorLFCR = 3;

// Record numbers with a meaning of their own.
constexpr int64_t kRecNext = -1, kRecNext2 = -2, kRecEof = -3, kRecPrev = -4;

// File kinds in the kind word (flags C and D read together), mask 0x380.
constexpr uint16_t kKindMask = 0x380;
constexpr uint16_t kKindText = 0x000, kKindIsi = 0x080, kKindAam = 0x100,
                   kKindPrint = 0x180, kKindXml = 0x280;

struct FCB {
  int32_t descriptor;        // 0: not open
  char* name;                // owned: resolved operating-system name
  char* openDir;             // owned: working directory at open (260 chars)
  uint16_t nameLen;          // strlen(name) + 1
  uint16_t dirLen;           // strlen(openDir) + 1, 0 when unknown
  uint8_t mode;              // kMode* bits
  void* context;             // kind's context record; kept across close
  uint8_t* recordData;       // bufferAlloc + 2
  uint8_t* bufferAlloc;      // owned: the block buffer
  void* extraBuffer;         // owned, never set by the library
  uint8_t* waitIndicator;    // host: remote reads wait for the reply
  uint32_t repeatCount;      // host: ISI next/prior skip count
  int64_t recordNumber;      // >= 0 a record; kRec* otherwise
  uint32_t bufferCap;        // size of bufferAlloc
  uint32_t inode;            // low 32 bits of the inode of the open file
  uint32_t hostWord2;        // host: starts abort polling of a keyed read
  uint8_t flagsA, flagsB, flagsC, flagsD, flagsE, flagsF, flagsG, flagsH;
  uint32_t recordLockWait;   // seconds; 0xFFFFFFFF without end; 0 no wait
  LockNode* heldLocks;       // newest first
  uint64_t tempLockPos;
  uint64_t curRecLockPos;
  uint64_t lastRecPos;       // target of UPDATE and DELETE; ~0 when none
  uint64_t recordStart;
  uint64_t curPos;
  uint64_t openScratch;
  uint64_t blockBase;
  uint64_t targetPos;
  uint64_t endOfFile;
  uint64_t knownPos;         // descriptor offset + 1 after the text engine's last transfer; 0 unknown
  uint64_t fileLockStart, fileLockLen, indexLockOffset, recordLockBase;
  uint16_t blockLen;
  uint16_t validLen;
  uint16_t firstDirty;       // 65535 when clean
  uint16_t dirtyEnd;         // one past the highest buffer offset changed
  uint16_t recordLen;        // 256 when the host gave 0
  uint16_t bufferOffset;
  uint16_t column;
  uint8_t eofRefresh;
  uint8_t eorType;
  uint8_t eorLen;
  uint8_t eorBytes[2];
  uint8_t tempLockMode;
  uint8_t updateMode;
  uint8_t hostFileKind;      // host: 6 turns off end-of-record detection
  uint8_t remoteAbort;
  uint32_t compareLen;       // file lists: bytes of the record last compared
  uint32_t compareCap;
  uint8_t* compareBuf;       // owned
  FCB* primary;              // file-list links, built by the host
  FCB* next;
  FCB* lastReadMember;
  FileManagerConn* conn;
  FCB* transLink;
  FCB* filepiLink;
  void* savedSeqBuf;         // owned
  uint16_t charsMoved;
  uint32_t lastAbortPoll;
  uint16_t abortId;
  uint16_t abortInterval;
};

// Flags A
constexpr uint8_t kFaRepeatClear = 0x01, kFaAborted = 0x02, kFaFlushPassOn = 0x04,
                  kFaFilepi = 0x08, kFaFileCompressed = 0x10,
                  kFaRecCompressed = 0x20, kFaAppend = 0x80;
// Flags B
constexpr uint8_t kFbFixed = 0x01, kFbSeqRead = 0x02, kFbWriting = 0x04,
                  kFbXmlBeforeFirst = 0x08, kFbEof = 0x10, kFbEndOfRecord = 0x20,
                  kFbBufferValid = 0x40, kFbDirty = 0x80;
// Flags C (low byte of the kind word)
constexpr uint8_t kFcNoReadOld = 0x01, kFcPositioned = 0x02, kFcCurrent = 0x04,
                  kFcUpdateInPlace = 0x08, kFcNoStatement = 0x20,
                  kFcPreparedUntouched = 0x40;
// Flags D (high byte of the kind word, bits shown within the byte)
constexpr uint8_t kFdPrimary = 0x04, kFdMember = 0x08, kFdKeyInserted = 0x10,
                  kFdRecWritten = 0x20, kFdListVerified = 0x80;
// Flags E
constexpr uint8_t kFeEnded = 0x01, kFeUpdateNoEnd = 0x02, kFeNoDup = 0x04,
                  kFeNoPath = 0x08, kFeUpperKeys = 0x10, kFeUpperRead = 0x20,
                  kFeRefPos = 0x40, kFeStmtLock = 0x80;
// Flags F
constexpr uint8_t kFfEorPending = 0x01, kFfNextBlock = 0x02, kFfDeletedMet = 0x04,
                  kFfRecLockHeld = 0x08, kFfUpdateStopsAtEnd = 0x10,
                  kFfHostSameFile = 0x20, kFfXml = 0x40, kFfOwnStream = 0x80;
// Flags G
constexpr uint8_t kFgNoTrans = 0x01, kFgInTrans = 0x02, kFgSavedBuf = 0x08,
                  kFgOld87 = 0x10, kFg87B = 0x20, kFgRecLockMode = 0x40,
                  kFgLockThis = 0x80;
// Flags H
constexpr uint8_t kFhRecLockTaken = 0x01, kFhTempMode = 0x04, kFhSingle = 0x08,
                  kFhWait = 0x10, kFhIdxLockFilepi = 0x80;
// Flags H of a print file: its stream came from the host's print-open callback.
constexpr uint8_t kFhHostStream = 0x20;

inline uint16_t FcbKindWord(const FCB* f) {
  return static_cast<uint16_t>(f->flagsC | (f->flagsD << 8));
}
inline uint16_t FcbKind(const FCB* f) { return FcbKindWord(f) & kKindMask; }
// An XML file's descriptor word holds 1, no descriptor: only the XML-file
// statements reach it.
inline bool FcbIsXml(const FCB* f) { return FcbKind(f) == kKindXml || (f->flagsF & kFfXml); }
inline void FcbSetKind(FCB* f, uint16_t kind) {
  uint16_t w = static_cast<uint16_t>((FcbKindWord(f) & ~kKindMask) | (kind & kKindMask));
  f->flagsC = static_cast<uint8_t>(w);
  f->flagsD = static_cast<uint8_t>(w >> 8);
}
