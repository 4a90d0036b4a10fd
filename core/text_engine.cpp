// The text record engine: block reads and writes through the transaction
// layer, the character calls of the record reader and writer, and the record
// reads, rewrites and deletes that the text statements and the index engines
// build on. This is the hot path: one block buffer per FCB, no allocation.
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/host.h"
#include "core/lock.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"
#include "core/trans_cache.h"

extern "C" {
uint8_t gThrottleOsEventCheck = 0;
}

namespace zad {

uint16_t TextIoFail() {
  if (pGlobalFhData == nullptr || pGlobalFhData->transLevel == 0) SetErrCell(errno);
  return FhIOErr();
}


int64_t TextFileSize(FCB* f) { return TransFileEnd(f->descriptor); }

void TextStatementStart(FCB* f) {
  if (f == nullptr) return;
  // Only the write that follows a plain text record's end at once may rely
  // on that end.
  if (f->context == nullptr) f->flagsE &= static_cast<uint8_t>(~kFeEnded);
}

namespace {

constexpr uint16_t kClean = 0xFFFF;

inline bool IsIndexData(const FCB* f) { return f->context != nullptr; }
inline bool IsFixed(const FCB* f) { return f->flagsB & kFbFixed; }
inline bool Positioned(const FCB* f) { return f->flagsB & kFbBufferValid; }

// The bytes at p before the first one at or below 13 (a mark, TAB or NUL
// needs a look of its own), at most n; sixteen or eight at a time.
uint32_t PlainRun(const uint8_t* p, uint32_t n) {
  uint32_t i = 0;
#ifdef __SSE2__
  const __m128i limit = _mm_set1_epi8(13);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // A byte at or below 13 is its own minimum with 13.
    if (const int low = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(v, limit), v)))
      return i + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(low)));
  }
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  for (; std::endian::native == std::endian::little && i + 8 <= n; i += 8) {
    uint64_t w;
    memcpy(&w, p + i, 8);
    // A byte below 14 sets its top bit here; a byte above one that does
    // may too, so the lowest one set is the first such byte.
    if (const uint64_t low = (w - 14 * kOnes) & ~w & kHigh)
      return i + static_cast<uint32_t>(__builtin_ctzll(low) / 8);
  }
  while (i < n && p[i] > 13) ++i;
  return i;
}

inline void MarkClean(FCB* f) {
  f->firstDirty = kClean;
  f->dirtyEnd = 0;
}

// Every transfer names its own position (one pread or pwrite outside a
// transaction), so no seek comes before it and nothing relies on where the
// descriptor stands.
int32_t ReadAt(FCB* f, void* buf, uint32_t n, uint64_t pos) {
  return TransReadAt(f->descriptor, buf, n, pos);
}

int32_t WriteAt(FCB* f, const void* buf, uint32_t n, uint64_t pos) {
  return TransWriteAt(f->descriptor, buf, n, pos);
}

int64_t FileSize(FCB* f) { return TextFileSize(f); }

// Writes a dirty buffer, keeping every position.
uint16_t FlushDirty(FCB* f) {
  if (!(f->flagsB & kFbDirty)) return 0;
  uint16_t r = WriteUSector(f);
  f->flagsB &= static_cast<uint8_t>(~kFbDirty);
  return r;
}

// Fills the buffer bytes behind the valid length up to the block length, so
// that a block write of a fixed record never carries stale bytes.
void FillTail(FCB* f) {
  if (f->validLen < f->blockLen)
    memset(f->recordData + f->validLen, IsFixed(f) ? ' ' : 0, f->blockLen - f->validLen);
}

// Stores one byte at the buffer offset, moving to the next block of a plain
// text file when the block is full. Index data records never leave their block.
uint16_t PutRaw(FCB* f, uint8_t b);

// Moves a write on to the next block: writes this one, then reads the next
// (a write or update in progress) or starts it blank (fixed) or NUL-filled.
uint16_t TxtNextBlock(FCB* f) {
  if (uint16_t r = FlushDirty(f)) return r;
  f->blockBase += f->blockLen;
  f->bufferOffset = 0;
  f->curPos = f->blockBase;
  if (f->flagsB & kFbWriting) {
    uint16_t r = ReadUSectorWithMode(f, 0);
    if (r) return r;
    FillTail(f);
    f->flagsB |= kFbBufferValid;
  } else {
    memset(f->recordData, IsFixed(f) ? ' ' : 0, f->blockLen);
    f->validLen = 0;
    f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  }
  return 0;
}

inline void NoteStore(FCB* f, uint16_t off) {
  if (off < f->firstDirty) f->firstDirty = off;
  if (off + 1 > f->dirtyEnd) f->dirtyEnd = static_cast<uint16_t>(off + 1);
  f->bufferOffset = static_cast<uint16_t>(off + 1);
  if (f->bufferOffset > f->validLen) f->validLen = f->bufferOffset;
  f->curPos++;
  f->flagsB |= kFbDirty;
}

uint16_t PutRaw(FCB* f, uint8_t b) {
  if (!IsIndexData(f) && f->bufferOffset >= f->blockLen) {
    if (uint16_t r = TxtNextBlock(f)) return r;
  }
  if (f->bufferOffset >= BufferRoom(f)) return kErrBlockTooLong;
  f->recordData[f->bufferOffset] = b;
  NoteStore(f, f->bufferOffset);
  return 0;
}

// Reads one byte of the file directly (for a mark that runs past the buffer).
int ReadOneByte(FCB* f, uint64_t pos) {
  uint8_t b;
  if (ReadAt(f, &b, 1, pos) != 1) return -1;
  return b;
}

// An update in place has reached the old record's end: its mark (or the end
// of the file, for a last record without one) lies under the buffer offset.
bool AtOldRecordEnd(FCB* f) {
  uint16_t off = f->bufferOffset;
  if (off >= f->validLen) return f->curPos >= f->endOfFile;
  if (f->recordData[off] != f->eorBytes[0]) return false;
  if (f->eorLen == 1) return true;
  if (off + 1 < f->validLen) return f->recordData[off + 1] == f->eorBytes[1];
  return ReadOneByte(f, f->curPos + 1) == f->eorBytes[1];
}

__attribute__((noinline)) uint16_t FlushCharImpl(FCB* f, uint8_t c, bool mark) {
  UserData* u = pGlobalU;
  const bool idx = IsIndexData(f);
  const bool fixed = IsFixed(f);
  if (!mark) {
    if ((idx || (fixed && !u->recordMode)) && f->column >= f->recordLen) {
      u->over = 1;
      return 0;
    }
    // A variable-length record written by number stays inside its slot of
    // record-length bytes, mark included; the rest is cut like a fixed record.
    if (!fixed && !idx && (f->flagsB & kFbWriting) && !(f->flagsF & kFfUpdateStopsAtEnd) &&
        f->curPos + f->eorLen >= f->targetPos + f->recordLen) {
      u->over = 1;
      return 0;
    }
  }
  if (!idx && f->bufferOffset >= f->blockLen) {
    if (uint16_t r = TxtNextBlock(f)) return r;
  }
  if (f->flagsF & kFfUpdateStopsAtEnd) {
    if (u->over || AtOldRecordEnd(f)) {
      u->over = 1;
      return 0;
    }
  }
  uint16_t off = f->bufferOffset;
  if (idx && off >= BufferRoom(f)) {
    u->over = 1;
    return 0;
  }
  f->recordData[off] = c;
  f->column++;
  if (c == ' ' && (f->flagsA & kFaRecCompressed) && !fixed && (f->column & 7) == 0) {
    // The blanks that end at this tab stop become one TAB.
    uint16_t i = off;
    int n = 0;
    while (i > 0 && n < 7 && f->recordData[i - 1] == ' ') {
      --i;
      ++n;
    }
    if (n) {
      if (f->validLen == off) {
        f->validLen = i;
        if (f->dirtyEnd > i) f->dirtyEnd = i;
      }
      f->curPos -= static_cast<uint64_t>(n);
      off = i;
    }
    f->recordData[off] = 9;
  }
  NoteStore(f, off);
  return 0;
}

// Makes the byte at the buffer offset available for reading: 0 when it is,
// 1 at the end of an index data record's block, 2 at the end of the file, or
// an error code.
uint32_t FillForRead(FCB* f) {
  if (f->validLen >= f->blockLen && f->bufferOffset >= f->blockLen) {
    if ((IsIndexData(f) && !(f->flagsB & kFbSeqRead)) || f->conn != nullptr) return 1;
    if (uint16_t r = FlushDirty(f)) return r;
    f->blockBase += f->blockLen;
    f->bufferOffset = 0;
    f->flagsF |= kFfNextBlock;
    if (FhCheckIoAbort(f)) return 2;
    if (uint16_t r = ReadUSectorWithMode(f, 0)) return r;
  } else if (f->curPos < f->endOfFile) {
    // The file holds more than the buffer: re-read the block.
    if (uint16_t r = FlushDirty(f)) return r;
    if (uint16_t r = ReadUSectorWithMode(f, 0)) return r;
  } else {
    return 2;
  }
  if (f->bufferOffset >= f->validLen) return 2;
  return 0;
}

// A reader that meets the end of the file inside a record, in a file other
// processes may write: whether the record really ends there. An append holds
// a lock on the region from the end of file it writes at until its statement
// ends, and it writes a record in as many block writes as the record spans,
// so a reader can meet the end between two of them. The lock is asked about
// the byte at the end, where the record would go on; when no other process
// holds it, the file's size is read again, since the append may have ended
// between the block read and the question.
enum class EndIs { Final, Grown, Appending };

EndIs EndInRecord(FCB* f) {
  if ((f->mode & kModeExclusive) || IsIndexData(f) || f->conn != nullptr) return EndIs::Final;
  if (RecordLockedElsewhere(f, f->curPos) == 1) return EndIs::Appending;
  int64_t size = FileSize(f);
  if (size < 0 || static_cast<uint64_t>(size) <= f->curPos) return EndIs::Final;
  // A block read that met the end marked it; the record goes on.
  f->endOfFile = static_cast<uint64_t>(size);
  f->flagsB &= static_cast<uint8_t>(~(kFbEof | kFbEndOfRecord));
  return EndIs::Grown;
}

// What FillForRead gives while a character of a record was already taken:
// at the end of the file the record may still go on (EndInRecord). 0 a byte
// is there, 1 the end of an index data record's block, 2 the record ends
// with the file, kAppendGoesOn another process is still writing it, or an
// error code.
constexpr uint32_t kAppendGoesOn = 3;

uint32_t FillInRecord(FCB* f) {
  for (;;) {
    uint32_t r = FillForRead(f);
    if (r != 2) return r;
    switch (EndInRecord(f)) {
      case EndIs::Final: return 2;
      case EndIs::Appending: return kAppendGoesOn;
      case EndIs::Grown: break;
    }
  }
}

// A record that another process is still appending is no record yet: the
// read ends as at the end of the file, and the next read starts it again.
uint32_t TakeBackRecord(FCB* f) {
  f->flagsB |= kFbBufferValid | kFbEof | kFbEndOfRecord;
  uint64_t start = f->recordStart;
  f->curPos = start;
  if (start >= f->blockBase) {
    f->bufferOffset = static_cast<uint16_t>(start - f->blockBase);
  } else {
    f->blockBase = start - start % f->blockLen;
    f->bufferOffset = static_cast<uint16_t>(start - f->blockBase);
    f->validLen = 0;
    f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
  }
  f->column = 0;
  pGlobalU->over = 1;
  return 10;
}

// End of the file met by FhGetCharF.
uint32_t ReadHitEof(FCB* f) {
  f->flagsB |= kFbBufferValid | kFbEof | kFbEndOfRecord;
  // No character of this record was delivered: there is no record.
  if (f->curPos == f->recordStart && f->column == 0) pGlobalU->over = 1;
  return 10;
}

inline void Advance(FCB* f) {
  f->bufferOffset++;
  f->curPos++;
}

bool BlockAllNul(const FCB* f) {
  if (f->validLen == 0) return false;
  for (uint16_t i = 0; i < f->validLen; ++i)
    if (f->recordData[i] != 0) return false;
  return true;
}

// Loads the block of block-length bytes that holds pos (unless the buffer
// already holds pos). -1 on error or beyond the end of file, else the byte.
int ByteAt(FCB* f, uint64_t pos, uint16_t* err) {
  if (!(Positioned(f) && pos >= f->blockBase && pos < f->blockBase + f->validLen)) {
    if ((*err = FlushDirty(f)) != 0) return -1;
    f->blockBase = pos - pos % f->blockLen;
    if ((*err = ReadUSectorWithMode(f, 0)) != 0) return -1;
    f->flagsB |= kFbBufferValid;
    if (pos >= f->blockBase + f->validLen) return -1;
  }
  return f->recordData[pos - f->blockBase];
}

// The mark (or NUL fill) that ends a record before position q ends at q - 1.
bool MarkEndsAt(FCB* f, uint64_t i, uint16_t* err) {
  int b = ByteAt(f, i, err);
  if (b < 0) return false;
  if (f->eorLen == 1) return b == f->eorBytes[0];
  if (b != f->eorBytes[1] || i == 0) return false;
  return ByteAt(f, i - 1, err) == f->eorBytes[0];
}

// Puts the current position at pos with the block that holds it loaded.
uint16_t PositionAt(FCB* f, uint64_t pos) {
  uint16_t err = 0;
  if (!(Positioned(f) && pos >= f->blockBase && pos < f->blockBase + f->blockLen)) {
    if ((err = FlushDirty(f)) != 0) return err;
    f->blockBase = pos - pos % f->blockLen;
    if ((err = ReadUSectorWithMode(f, 0)) != 0) return err;
    f->flagsB |= kFbBufferValid;
  }
  f->curPos = pos;
  f->bufferOffset = static_cast<uint16_t>(pos - f->blockBase);
  return 0;
}

uint32_t GetCharSlow(FCB* f);

// Calls the clear-on-over handler when the per-user option asks for it.
void ClearOnOver(FCB* f, void* list) {
  if (pGlobalU->clearOnOver && pGlobalFhData->clearOnOver) pGlobalFhData->clearOnOver(f, list);
}


}  // namespace
}  // namespace zad

using namespace zad;

extern "C" {

uint16_t ReadUSectorWithMode(FCB* f, uint32_t mode) {
  f->firstDirty = kClean;
  f->dirtyEnd = 0;
  uint32_t n = f->blockLen;
  uint16_t res = 0;
  uint32_t room = BufferRoom(f);
  if (n > room) {
    n = room;
    res = kErrBlockTooLong;
  }
  if (f->blockBase + n >= f->endOfFile) {
    int64_t s = FileSize(f);
    if (s < 0) return TextIoFail();
    f->endOfFile = static_cast<uint64_t>(s);
  }
  int32_t r = ReadAt(f, f->recordData, n, f->blockBase);
  if (r == 0 && f->endOfFile > f->blockBase) {
    int64_t s = FileSize(f);
    if (s < 0) return TextIoFail();
    f->endOfFile = static_cast<uint64_t>(s);
    r = ReadAt(f, f->recordData, n, f->blockBase);
  }
  if (r < static_cast<int32_t>(n)) {
    if (r < 0) return TextIoFail();
    if (r == 0 && f->endOfFile > f->blockBase) {
      errno = EIO;
      return TextIoFail();
    }
    if (r == 0) {
      f->flagsB |= kFbEof | kFbEndOfRecord;
      if (mode == 1) pGlobalU->over = 1;
    }
  }
  f->validLen = static_cast<uint16_t>(r);
  if (r > 0 && f->blockBase + static_cast<uint64_t>(r) > f->endOfFile)
    f->endOfFile = f->blockBase + static_cast<uint64_t>(r);
  errno = res ? 100 : 0;
  SetErrCell(errno);
  return res;
}

uint16_t ReadUSector(FCB* f) { return ReadUSectorWithMode(f, 1); }

uint16_t BufferReadWithOverUnchanged(FCB* f) {
  f->bufferOffset = 0;
  return ReadUSectorWithMode(f, 0);
}

uint16_t BufferRead(FCB* f) {
  f->bufferOffset = 0;
  return ReadUSectorWithMode(f, 1);
}

uint16_t FhBufferRead(FCB* f) { return BufferRead(f); }

uint16_t WriteUSector(FCB* f) {
  const bool wholeBlock =
      IsFixed(f) && (!pGlobalU->recordMode || IsIndexData(f));
  uint32_t s, end;
  if (f->firstDirty == kClean) {
    s = 0;
    end = wholeBlock ? f->blockLen : f->validLen;
  } else {
    s = f->firstDirty;
    end = wholeBlock ? f->blockLen : f->dirtyEnd;
  }
  MarkClean(f);
  if (end <= s) return 0;
  uint32_t len = end - s;
  uint64_t w = f->blockBase + s;
  if (w > f->endOfFile) {
    int64_t size = FileSize(f);
    if (size < 0) return TextIoFail();
    uint64_t sz = static_cast<uint64_t>(size);
    if (w > sz && !IsIndexData(f)) {
      // Fill the gap behind the end of a plain text file with blanks.
      uint8_t blanks[1024];
      memset(blanks, ' ', sizeof blanks);
      while (sz < w) {
        uint32_t piece = static_cast<uint32_t>(w - sz < sizeof blanks ? w - sz : sizeof blanks);
        int32_t wr = WriteAt(f, blanks, piece, sz);
        if (wr < 0) return TextIoFail();
        if (static_cast<uint32_t>(wr) != piece) return kErrOther;
        sz += piece;
      }
      f->endOfFile = sz;
    } else if (w <= sz) {
      f->endOfFile = sz;
    }
  }
  if (w + len > f->endOfFile) f->endOfFile = w + len;
  int32_t wr = WriteAt(f, f->recordData + s, len, w);
  if (wr < 0) return TextIoFail();
  if (static_cast<uint32_t>(wr) != len) return kErrOther;
  return 0;
}

uint16_t BufferWrite(FCB* f, uint16_t offset) {
  uint16_t r = 0;
  if (!(f->mode & kModeSql)) r = WriteUSector(f);
  f->bufferOffset = offset;
  f->flagsB &= static_cast<uint8_t>(~kFbDirty);
  return r;
}

uint16_t CHKPEND(FCB* f) { return (f->flagsB & kFbDirty) ? BufferWrite(f, 0) : 0; }
uint16_t FhCHKPEND(FCB* f) { return CHKPEND(f); }

bool CheckNewRN(FCB* f) {
  return !(f->mode & kModeExclusive) || !Positioned(f) || f->targetPos != f->blockBase;
}

uint16_t PositEOF(FCB* f) {
  uint16_t r = FlushDirty(f);
  if (r) return r;
  int64_t size = FileSize(f);
  if (size < 0) {
    if (ShareOutsideFilepi(f)) ShareCls(f, 0);
    return kErrOther;
  }
  uint64_t sz = static_cast<uint64_t>(size);
  f->curPos = f->endOfFile = sz;
  f->blockBase = sz - sz % f->blockLen;
  f->bufferOffset = static_cast<uint16_t>(sz - f->blockBase);
  r = ReadUSectorWithMode(f, 0);
  if (r) {
    if (ShareOutsideFilepi(f)) ShareCls(f, 0);
    return r;
  }
  f->bufferOffset = static_cast<uint16_t>(sz - f->blockBase);
  f->flagsB |= kFbBufferValid | kFbEof | kFbEndOfRecord;
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  f->flagsC &= static_cast<uint8_t>(~(kFcNoStatement | kFcPreparedUntouched));
  f->recordStart = f->curPos;
  return 0;
}

uint16_t ShortenFile(FCB* f, uint64_t length) {
  const int r = ftruncate(f->descriptor, static_cast<off_t>(length));
  // The records the transaction layer keeps of the file end with it.
  TransCacheDrop(f->descriptor);
  if (r != 0) return TextIoFail();
  return 0;
}

uint32_t FhGetCharF(FCB* f) {
  // The common case: a plain character in the buffer (marks are 10 and 13,
  // so every byte above 13 is data).
  const uint16_t off = f->bufferOffset;
  if (off < f->validLen && !(f->flagsB & kFbEndOfRecord)) {
    const uint8_t b = f->recordData[off];
    if (b > 13 && !(f->flagsF & kFfDeletedMet) && !(f->flagsE & kFeUpperRead) &&
        !(pGlobalU->listMode & kListModeBinary)) {
      f->bufferOffset = static_cast<uint16_t>(off + 1);
      f->curPos++;
      f->column++;
      return b;
    }
  }
  return GetCharSlow(f);
}

uint32_t FhGetCharsF(FCB* f, uint8_t* out, uint32_t max) {
  if ((f->flagsB & kFbEndOfRecord) || (f->flagsF & kFfDeletedMet) ||
      (f->flagsE & kFeUpperRead) || (pGlobalU->listMode & kListModeBinary))
    return 0;
  const uint16_t off = f->bufferOffset;
  if (off >= f->validLen) return 0;
  const uint32_t n = PlainRun(f->recordData + off, std::min<uint32_t>(max, f->validLen - off));
  memcpy(out, f->recordData + off, n);
  f->bufferOffset = static_cast<uint16_t>(off + n);
  f->curPos += n;
  f->column = static_cast<uint16_t>(f->column + n);
  return n;
}

}  // extern "C"

namespace zad {
namespace {

__attribute__((noinline)) uint32_t GetCharSlow(FCB* f) {
  if (f->flagsB & kFbEndOfRecord) return 10;
  UserData* u = pGlobalU;
  const bool binary = u->listMode & kListModeBinary;
  bool moved = false;
  uint8_t b;
  for (;;) {
    if (f->bufferOffset >= f->validLen) {
      const bool empty = f->curPos == f->recordStart && f->column == 0;
      uint32_t r = empty ? FillForRead(f) : FillInRecord(f);
      if (r == 1) {
        f->flagsB |= kFbEndOfRecord;
        return 10;
      }
      if (r == 2) return ReadHitEof(f);
      if (r == kAppendGoesOn) return TakeBackRecord(f);
      if (r) return r;
    }
    b = f->recordData[f->bufferOffset];
    Advance(f);
    if (binary) return b;
    if (b == f->eorBytes[0]) {
      if (f->eorLen == 1) {
        f->flagsB |= kFbEndOfRecord;
        return (f->flagsF & kFfDeletedMet) ? kErrDeletedRecord : 10;
      }
      // A two-byte mark: look at the next byte, which may lie in the next block.
      if (f->bufferOffset >= f->validLen) {
        uint32_t r = FillInRecord(f);
        if (r == kAppendGoesOn) return TakeBackRecord(f);
        if (r > 2) return r;
        if (r == 1) {
          f->flagsB |= kFbEndOfRecord;
          return 10;
        }
      }
      if (f->bufferOffset < f->validLen && f->recordData[f->bufferOffset] == f->eorBytes[1]) {
        Advance(f);
        f->flagsB |= kFbEndOfRecord;
        return (f->flagsF & kFfDeletedMet) ? kErrDeletedRecord : 10;
      }
      // Not a mark: the first byte is data.
    }
    if (f->flagsF & kFfDeletedMet) return kErrDeletedRecord;
    if (b != 0 || u->nulTabMode == 0) break;
    // NUL bytes (deleted records, slot fill) are passed over.
    if (f->curPos - 1 == f->recordStart && f->column == 0) {
      f->recordStart = f->curPos;
      moved = true;
    }
    u->beyondEof = 1;
  }
  if (moved && (f->flagsF & kFfRecLockHeld)) {
    uint32_t r = ReLockSeqPos(f, f->recordStart);
    if (r) return r;
  }
  if ((f->flagsE & kFeUpperRead) && b >= 'a' && b <= 'z') b = static_cast<uint8_t>(b - 32);
  f->column++;
  if (b == 9 && u->nulTabMode != 9) {
    if (!RecLockMode(f)) u->locked = 1;
    if (f->column & 7) {
      f->bufferOffset--;
      f->curPos--;
    }
    return ' ';
  }
  return b;
}

}  // namespace
}  // namespace zad

extern "C" {

uint16_t FhFlushChar(FCB* f, uint8_t c) {
  // The common case: a character of a variable-length record written in
  // sequence into a block with room.
  const uint16_t off = f->bufferOffset;
  if (off < f->blockLen && f->context == nullptr &&
      !(f->flagsB & (kFbFixed | kFbWriting)) && !(f->flagsF & kFfUpdateStopsAtEnd) &&
      !(f->flagsA & kFaRecCompressed)) {
    f->recordData[off] = c;
    f->column++;
    NoteStore(f, off);
    return 0;
  }
  return FlushCharImpl(f, c, false);
}

uint32_t FhFlushCharsF(FCB* f, const uint8_t* in, uint32_t n) {
  // Runs only where no character needs a check of its own: no blanks turned
  // into TABs, no update that stops at the old record's end.
  if ((f->flagsA & kFaRecCompressed) || (f->flagsF & kFfUpdateStopsAtEnd)) return 0;
  const bool idx = IsIndexData(f);
  const bool fixed = IsFixed(f);
  const uint16_t off = f->bufferOffset;
  uint64_t room = idx ? (off < BufferRoom(f) ? BufferRoom(f) - off : 0)
                      : (off < f->blockLen ? f->blockLen - off : 0);
  if (idx || (fixed && !pGlobalU->recordMode)) {
    const uint64_t left = f->column < f->recordLen ? f->recordLen - f->column : 0;
    if (left < room) room = left;
  } else if (!fixed && (f->flagsB & kFbWriting)) {
    // A variable-length record written by number keeps inside its slot.
    const uint64_t end = f->targetPos + f->recordLen;
    const uint64_t at = f->curPos + f->eorLen;
    const uint64_t left = at < end ? end - at : 0;
    if (left < room) room = left;
  }
  const uint32_t k = static_cast<uint32_t>(room < n ? room : n);
  if (k == 0) return 0;
  memcpy(f->recordData + off, in, k);
  f->column = static_cast<uint16_t>(f->column + k);
  if (off < f->firstDirty) f->firstDirty = off;
  const uint16_t end = static_cast<uint16_t>(off + k);
  if (end > f->dirtyEnd) f->dirtyEnd = end;
  f->bufferOffset = end;
  if (end > f->validLen) f->validLen = end;
  f->curPos += k;
  f->flagsB |= kFbDirty;
  return k;
}

int32_t FhEndRecord(FCB* f, uint8_t end) {
  UserData* u = pGlobalU;
  const bool fixed = IsFixed(f);
  uint16_t r = 0;
  f->flagsE &= static_cast<uint8_t>(~kFeEnded);
  if (IsIndexData(f)) {
    if (end) {
      if (fixed)
        while (f->bufferOffset < f->recordLen && f->bufferOffset < BufferRoom(f)) {
          f->recordData[f->bufferOffset] = ' ';
          NoteStore(f, f->bufferOffset);
        }
      for (uint8_t i = 0; i < f->eorLen && f->bufferOffset < BufferRoom(f); ++i) {
        f->recordData[f->bufferOffset] = f->eorBytes[i];
        NoteStore(f, f->bufferOffset);
      }
      f->flagsE |= kFeEnded;
    }
    f->validLen = f->bufferOffset;
    f->column = 0;
    r = BufferWrite(f, f->bufferOffset);
    if (r == 0) f->flagsD |= kFdRecWritten;
    return r;
  }
  if (end) {
    if (!fixed || u->recordMode) {
      // An update in place keeps the record's length: blanks up to the old mark.
      if (f->flagsF & kFfUpdateStopsAtEnd) {
        uint8_t saved = u->over;
        u->over = 0;
        while (!u->over) {
          if ((r = FhFlushChar(f, ' ')) != 0) {
            u->over = saved;
            return r;
          }
        }
        u->over = saved;
      }
      f->flagsF &= static_cast<uint8_t>(~kFfUpdateStopsAtEnd);
      for (uint8_t i = 0; i < f->eorLen; ++i)
        if ((r = FlushCharImpl(f, f->eorBytes[i], true)) != 0) return r;
    } else {
      f->flagsF &= static_cast<uint8_t>(~kFfUpdateStopsAtEnd);
      while (f->bufferOffset < f->recordLen)
        if ((r = PutRaw(f, ' ')) != 0) return r;
      f->flagsC &= static_cast<uint8_t>(~kFcNoReadOld);
      for (uint8_t i = 0; i < f->eorLen; ++i)
        if ((r = PutRaw(f, f->eorBytes[i])) != 0) return r;
    }
    f->column = 0;
    if (f->flagsC & kFcNoReadOld) {
      // A record written by number without reading its slot: NUL-fill the slot.
      while (f->curPos < f->targetPos + f->recordLen)
        if ((r = PutRaw(f, 0)) != 0) return r;
      f->flagsC &= static_cast<uint8_t>(~kFcNoReadOld);
    }
    // The bytes before the current position end a record: a write that
    // follows at once needs no look at them.
    f->flagsE |= kFeEnded;
  } else if (f->updateMode == 2) {
    if (fixed && !u->recordMode) {
      uint16_t rest = static_cast<uint16_t>(f->blockLen - f->bufferOffset);
      f->curPos += rest;
      f->bufferOffset = f->blockLen;
    } else {
      // Step over the rest of the old record and store its mark again.
      for (;;) {
        if (f->bufferOffset >= f->blockLen)
          if ((r = TxtNextBlock(f)) != 0) return r;
        if (f->bufferOffset >= f->validLen) break;  // the old record ends the file
        if (AtOldRecordEnd(f)) {
          f->flagsF &= static_cast<uint8_t>(~kFfUpdateStopsAtEnd);
          for (uint8_t i = 0; i < f->eorLen; ++i)
            if ((r = PutRaw(f, f->eorBytes[i])) != 0) return r;
          break;
        }
        Advance(f);
      }
    }
  }
  if (f->bufferOffset >= f->blockLen) return TxtNextBlock(f);
  if (f->mode & kModeExclusive) {
    f->flagsB |= kFbBufferValid;
    return 0;
  }
  return BufferWrite(f, f->bufferOffset);
}

void SETIO(FCB* f) {
  f->flagsB &= static_cast<uint8_t>(~kFbWriting);
  f->flagsC &= static_cast<uint8_t>(~(kFcNoStatement | kFcPreparedUntouched));
  pGlobalU->ioStatus = 0;
}

uint16_t ReadRandom(FCB* f, void* list, int16_t mode) {
  UserData* u = pGlobalU;
  bool reread = false;
  if (mode != 0 && CheckNewRN(f)) {
    if (uint16_t r = FlushDirty(f)) return r;
    uint16_t r;
    if (!RecLockMode(f) || (f->flagsH & kFhRecLockTaken)) {
      f->blockBase = f->targetPos;
      r = BufferRead(f);
    } else {
      bool listed = false;
      if (f->flagsG & kFgLockThis) {
        int32_t lr = LockFileRecord(f, f->targetPos, 1);
        if (lr == -2) return kErrLockFailed;
        if (lr == -1) {
          u->locked = 1;
          ClearOnOver(f, list);
          return 0;
        }
        listed = true;
      } else {
        f->tempLockMode = 1;
        LockRecordTemporary(f, f->targetPos);
      }
      f->blockBase = f->targetPos;
      r = BufferRead(f);
      if (f->targetPos >= f->endOfFile) {
        if (listed)
          UnLockOneFcbRecord(f, f->targetPos);
        else
          UnlockIfTemporary(f);
      }
    }
    if (r) return r;
    reread = true;
    if ((IsIndexData(f) && FcbKind(f) == kKindIsi) || mode == 2) {
      if (BlockAllNul(f)) {
        if (mode == 1) return kErrDeletedRecord;
        f->flagsF |= kFfDeletedMet;
      }
    }
  } else if (mode == 2 && BlockAllNul(f)) {
    f->flagsF |= kFfDeletedMet;
  }
  if (mode == 0 || reread) f->flagsB &= static_cast<uint8_t>(~kFbDirty);
  f->bufferOffset = 0;
  f->curPos = f->blockBase;
  f->recordStart = f->blockBase;
  f->column = 0;
  f->flagsE &= static_cast<uint8_t>(~kFeRefPos);
  f->flagsB &= static_cast<uint8_t>(~(kFbEof | kFbEndOfRecord | kFbXmlBeforeFirst));
  f->flagsC &= static_cast<uint8_t>(~kFcNoReadOld);
  f->flagsB |= kFbBufferValid;
  FhListFn rd = pGlobalFhData->recordReader;
  if (rd == nullptr) return kErrOther;
  return static_cast<uint16_t>(rd(f, list));
}

uint32_t TxtScanPrevRecord(FCB* f, uint8_t previous) {
  uint16_t err = 0;
  f->flagsB &= static_cast<uint8_t>(~(kFbEof | kFbEndOfRecord));
  uint64_t q = previous ? f->recordStart : f->curPos;
  if (previous) {
    if (q == 0) return 0;
    // Pass over NUL bytes (deleted records, slot fill) and the mark that ends
    // the record before q.
    bool sawMark = false;
    for (;;) {
      while (q > 0 && ByteAt(f, q - 1, &err) == 0) --q;
      if (err) return 0;
      if (q == 0) break;
      if (MarkEndsAt(f, q - 1, &err)) {
        q -= f->eorLen;
        sawMark = true;
      }
      break;
    }
    if (err || (q == 0 && !sawMark)) return 0;
  }
  // Scan back to the mark (or NUL fill) that ends the record before.
  while (q > 0) {
    int b = ByteAt(f, q - 1, &err);
    if (err) return 0;
    if (b == 0 || MarkEndsAt(f, q - 1, &err)) break;
    if (err) return 0;
    --q;
  }
  if (PositionAt(f, q)) return 0;
  return 1;
}

uint32_t IOREADP(FCB* f, uint8_t previous) {
  if (previous && f->recordStart == 0) {
    f->curPos = f->blockBase = 0;
    f->bufferOffset = 0;
    return 0;
  }
  return TxtScanPrevRecord(f, previous);
}

uint16_t TxtReadRecord(FCB* f, void* list) {
  UserData* u = pGlobalU;
  GlobalFhData* g = pGlobalFhData;
  int64_t n = f->recordNumber;
  uint16_t result = 0;
  if (n >= 0 || n < kRecPrev) {
    if (n < 0 || static_cast<uint64_t>(n) > (UINT64_MAX >> 1) / (f->blockLen ? f->blockLen : 1))
      return kErrDeleteRange;
    f->targetPos = static_cast<uint64_t>(n) * f->blockLen;
    result = ReadRandom(f, list, 2);
    f->flagsF &= static_cast<uint8_t>(~kFfDeletedMet);
    UnlockIfTemporary(f);
    return result;
  }
  if (n != kRecPrev) {
    if (n == kRecEof) {
      if (uint16_t r = PositEOF(f)) return r;
    }
    uint64_t p = (f->flagsE & kFeRefPos) ? f->curPos : f->recordStart;
    bool locked = false;
    if (RecLockMode(f) && !(f->flagsH & kFhRecLockTaken) && p < f->endOfFile) {
      if (f->flagsG & kFgLockThis) {
        int32_t lr = LockFileRecord(f, p, 1);
        if (lr == -2) return kErrLockFailed;
        if (lr == -1) {
          u->locked = 1;
          ClearOnOver(f, list);
          return 0;
        }
      } else {
        f->tempLockMode = 1;
        LockRecordTemporary(f, p);
      }
      f->flagsF |= kFfRecLockHeld;
      f->curRecLockPos = p;
      locked = true;
    }
    // The buffer of a file that others may change is read again.
    if (!Positioned(f) || !(f->mode & kModeExclusive)) {
      if (uint16_t r = FlushDirty(f)) return r;
      f->flagsB &= static_cast<uint8_t>(~(kFbEof | kFbEndOfRecord | kFbXmlBeforeFirst));
      f->flagsC &= static_cast<uint8_t>(~kFcNoReadOld);
      if (f->curPos < f->blockBase || f->curPos > f->blockBase + f->blockLen)
        f->blockBase = f->curPos - f->curPos % f->blockLen;
      f->bufferOffset = static_cast<uint16_t>(f->curPos - f->blockBase);
      uint16_t r = ReadUSectorWithMode(f, 0);
      if (r) {
        if (locked && f->tempLockMode == 1)
          UnlockIfTemporary(f);
        else if (locked)
          UnLockOneFcbRecord(f, p);
        return r;
      }
      f->bufferOffset = static_cast<uint16_t>(f->curPos - f->blockBase);
      f->flagsB |= kFbBufferValid;
    }
    if (f->flagsB & kFbEof) {
      if (f->curPos < f->endOfFile)
        f->flagsB &= static_cast<uint8_t>(~(kFbEof | kFbEndOfRecord));
      else
        u->over = 1;
    }
    FhListFn rd = g->recordReader;
    result = rd ? static_cast<uint16_t>(rd(f, list)) : kErrOther;
    if ((f->flagsB & kFbEof) && u->over) f->recordStart = f->endOfFile;
  } else {
    // The record before the current one.
    uint64_t saveStart = f->recordStart, saveCur = f->curPos;
    if (uint16_t r = FlushDirty(f)) return r;
    bool found = f->recordStart != 0 && TxtScanPrevRecord(f, 1) == 1;
    if (!found) {
      UnlockIfActiveSingle(f);
      u->over = 1;
      f->recordStart = 0;
      f->flagsB |= kFbEof | kFbEndOfRecord;
      f->flagsB &= static_cast<uint8_t>(~kFbBufferValid);
      FhListFn rd = g->recordReader;
      result = rd ? static_cast<uint16_t>(rd(f, list)) : kErrOther;
      return result;
    }
    f->flagsE |= kFeRefPos;
    if (RecLockMode(f) && !(f->flagsH & kFhRecLockTaken)) {
      int32_t lr;
      if (f->flagsG & kFgLockThis) {
        lr = LockFileRecord(f, f->curPos, 1);
      } else {
        f->tempLockMode = 1;
        lr = LockRecordTemporary(f, f->curPos);
      }
      if (lr == -2) return kErrLockFailed;
      if (lr != 0) {
        f->recordStart = saveStart;
        PositionAt(f, saveCur);
        u->locked = 1;
        ClearOnOver(f, list);
        return 0;
      }
      f->flagsF |= kFfRecLockHeld;
      f->curRecLockPos = f->curPos;
    }
    f->column = 0;
    FhListFn rd = g->recordReader;
    result = rd ? static_cast<uint16_t>(rd(f, list)) : kErrOther;
  }
  if (f->tempLockMode == 1) {
    UnlockIfTemporary(f);
  } else if (RecLockMode(f) && (f->flagsH & kFhSingle) && u->over) {
    UnLockFileRecords(f);
  }
  f->flagsF &= static_cast<uint8_t>(~kFfRecLockHeld);
  if (result == kLockedChar) {
    ClearOnOver(f, list);
    return 0;
  }
  return result;
}

uint16_t TxtReadSeq(FCB* f, void* list) {
  UserData* u = pGlobalU;
  u->locked = u->over = 0;
  SETIO(f);
  if (!(f->flagsB & kFbSeqRead)) {
    f->flagsB |= kFbSeqRead;
    if (!(f->flagsB & kFbXmlBeforeFirst) && f->bufferOffset >= f->recordLen) {
      f->flagsF |= kFfNextBlock;
      f->blockBase += f->blockLen;
      f->curPos = f->blockBase;
      f->bufferOffset = 0;
      f->validLen = 0;
    }
  }
  return TxtReadRecord(f, list);
}

uint16_t Text_UPD_X_Ex(FCB* f, void* list, uint32_t read, uint8_t restore) {
  f->flagsC &= static_cast<uint8_t>(~(kFcUpdateInPlace | kFcNoStatement | kFcPreparedUntouched));
  pGlobalU->ioStatus = 0;
  if (uint16_t r = FlushDirty(f)) return r;
  f->bufferOffset = 0;
  f->column = 0;
  if (read) {
    f->blockBase = f->targetPos;
    uint16_t r = ReadUSectorWithMode(f, 0);
    if (r) return r;
    FillTail(f);
    if (f->validLen == 0 || BlockAllNul(f)) {
      if (pGlobalFhData->transLevel != 0 && GetErrCell() > 100) return kErrTransaction;
      return kErrUpdateDeleted;
    }
    f->flagsC |= kFcUpdateInPlace;
  } else {
    if (f->flagsA & kFaAppend) f->targetPos = f->endOfFile;
    f->blockBase = f->targetPos;
    f->validLen = 0;
    MarkClean(f);
  }
  f->flagsB |= kFbBufferValid;
  f->curPos = f->blockBase;
  f->recordStart = f->blockBase;
  // Only a write that may be undone keeps the FCB as it was.
  FCB copy;
  if (restore) copy = *f;
  FhListFn wr = pGlobalFhData->recordWriter;
  uint16_t r = wr ? static_cast<uint16_t>(wr(f, list)) : kErrOther;
  if (r && restore) {
    *f = copy;
    f->bufferOffset = 0;
    f->column = 0;
    f->flagsB &= static_cast<uint8_t>(~(kFbBufferValid | kFbDirty));
  }
  f->flagsC &= static_cast<uint8_t>(~kFcUpdateInPlace);
  return r;
}

uint16_t Text_UPD_X(FCB* f, void* list, uint32_t read) { return Text_UPD_X_Ex(f, list, read, 0); }

uint16_t DelText(FCB* f) {
  f->blockBase = f->targetPos;
  f->validLen = f->blockLen;
  f->flagsB &= static_cast<uint8_t>(~kFbXmlBeforeFirst);
  memset(f->recordData, 0, f->blockLen);
  f->firstDirty = 0;
  f->dirtyEnd = f->blockLen;
  uint16_t r = WriteUSector(f);
  if (r) {
    if (pGlobalFhData->transLevel != 0 && GetErrCell() > 100) return kErrTransaction;
    return kErrUpdateDeleted;
  }
  return 0;
}

int32_t EorMatchesRequest(FCB* f, uint32_t flags) {
  static constexpr int8_t kAsked[16] = {-1, 0, 1, -1, 2, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1};
  int8_t want = kAsked[flags & kOpenEorMask];
  if (want >= 0 && f->eorType != static_cast<uint8_t>(want)) return -2;
  return 0;
}

int32_t AutoDetectEor(FCB* f, uint8_t* buffer, uint32_t chunk, uint32_t flags) {
  static constexpr int8_t kAsked[16] = {-1, 0, 1, -1, 2, -1, -1, -1, 3, -1, -1, -1, -1, -1, -1, -1};
  f->firstDirty = kClean;
  int8_t want = kAsked[flags & kOpenEorMask];
  f->eorType = want >= 0 ? static_cast<uint8_t>(want) : pGlobalFhData->defaultEor;
  if (!pGlobalFhData->optEorAuto || f->hostFileKind == 6) return 0;
  int64_t size = FileSize(f);
  if (size < 0) return -1;
  if (size == 0 || chunk < 2) return 0;
  const uint64_t step = chunk - 1;
  uint64_t pos = static_cast<uint64_t>(size);
  while (pos > 0) {
    uint64_t start = pos >= step ? pos - step : 0;
    uint64_t from = start > 0 ? start - 1 : 0;
    uint32_t len = static_cast<uint32_t>(pos - from);
    if (ReadAt(f, buffer, len, from) != static_cast<int32_t>(len))
      return -1;
    for (uint64_t i = pos; i-- > start;) {
      uint8_t b = buffer[i - from];
      if (b != 10 && b != 13) continue;
      int prev = i > 0 ? buffer[i - 1 - from] : -1;
      if (b == 10)
        f->eorType = prev == 13 ? kEorCRLF : kEorLF;
      else
        f->eorType = prev == 10 ? kEorLFCR : kEorCR;
      return EorMatchesRequest(f, flags);
    }
    pos = start;
  }
  return 0;
}

int32_t SetEorType(FCB* f, uint32_t flags) {
  int32_t r;
  if (f->flagsF & kFfEorPending) {
    r = AutoDetectEor(f, reinterpret_cast<uint8_t*>(pGlobalFhData->nameBuf), 100, flags);
    f->flagsF &= static_cast<uint8_t>(~kFfEorPending);
  } else {
    r = EorMatchesRequest(f, flags);
  }
  InitEor(f);
  return r;
}

void FhSetupIoAbort(FCB* f) {
  f->flagsA &= static_cast<uint8_t>(~kFaAborted);
  if (f->abortId != 0 && f->abortInterval == 0) f->abortInterval = 2;
  gThrottleOsEventCheck = 1;
  RunSetupIoAbort(f->abortId);
  // Only a file with an abort id is ever polled.
  if (f->abortId != 0) f->lastAbortPoll = static_cast<uint32_t>(time(nullptr));
}

uint32_t FhCheckIoAbort(FCB* f) {
  uint8_t taken = gThrottleOsEventCheck++;
  if (taken == 0 && pGlobalFhData->eventCheck) pGlobalFhData->eventCheck(0);
  if (f->abortId == 0) return 0;
  uint32_t now = static_cast<uint32_t>(time(nullptr));
  if (now - f->lastAbortPoll > f->abortInterval) {
    f->lastAbortPoll = now;
    if (RunCheckIoAbort(f->abortId)) {
      f->flagsA |= kFaAborted;
      pGlobalU->over = 1;
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
