// The input stage of the sort that SORT and INDEX share: the data file read
// in 64 KB blocks with one byte of look-ahead and cut into records in place,
// deleted records skipped (SORT) or reported (INDEX), the record selection,
// one sort item per record (position, length, key), trains of items sorted
// in memory and written to the work file, where consecutive trains form
// sorted runs. The merge (sort_merge.cpp) takes the runs from there.
//
// A train is a memory load of items followed by a sentinel item of 0xFF
// bytes; its order is kept in a list of 32-bit item indexes placed behind the
// items, so an item costs its length plus 4 bytes on every machine. While
// the trains are built, a work area beside the sort memory (32 bytes per
// item, given back before the merge) holds the pairs the train is ordered
// by; where it cannot be had the indexes are sorted in place, more slowly.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/config.h"
#include "util/cmd.h"

using namespace zad;

uint32_t zad::gSharedKeyBytes = 0;

namespace {

// GetKeyChar outcomes besides a key position (0 to 0xFFFE): a skip of k
// columns is kSkipBase - k.
constexpr int32_t kRejected = -1, kDone = -2, kSkipBase = -3;

inline uint8_t* ItemAt(uint32_t index) {
  CmdBlock* b = pCmdData;
  return b->sortMem + static_cast<size_t>(index) * b->itemLength;
}

// The strict (key, position) order of the sort.
struct Before {
  const uint8_t* base;
  uint32_t itemLength, keyLength;
  bool operator()(uint32_t x, uint32_t y) const {
    const uint8_t* a = base + static_cast<size_t>(x) * itemLength;
    const uint8_t* b = base + static_cast<size_t>(y) * itemLength;
    if (int c = CompareKeys(a + 10, b + 10, keyLength)) return c < 0;
    return ItemPos(a) < ItemPos(b);
  }
};

// A train's order is found on (key head, item index) pairs: a radix sort by
// the heads, then by the following key bytes only among items whose heads
// are equal.
// The pairs (twice, for the radix passes) live beside the sort memory until
// the merge; without room for them the item indexes are sorted in place.
struct Ranked {
  uint64_t head;
  uint32_t index;
};
Ranked* gRanked = nullptr;  // 2 x gRankedRoom pairs
uint32_t gRankedRoom = 0;

void FreeRanked() {
  if (gRanked) CmdFree(gRanked);
  gRanked = nullptr;
  gRankedRoom = 0;
}

// Orders the pairs by head and keeps the order of equal heads: one counting
// pass per head byte from the lowest, passing over a byte that is the same in
// every head.
void RadixByHead(Ranked* ranked, Ranked* spare, uint32_t n) {
  uint32_t count[8][256] = {};
  for (uint32_t i = 0; i < n; ++i)
    for (int d = 0; d < 8; ++d) ++count[d][(ranked[i].head >> (8 * d)) & 0xFF];
  Ranked* from = ranked;
  Ranked* to = spare;
  for (int d = 0; d < 8; ++d) {
    uint32_t* c = count[d];
    if (c[(from[0].head >> (8 * d)) & 0xFF] == n) continue;
    for (uint32_t v = 0, sum = 0; v < 256; ++v) {
      const uint32_t k = c[v];
      c[v] = sum;
      sum += k;
    }
    for (uint32_t i = 0; i < n; ++i) to[c[(from[i].head >> (8 * d)) & 0xFF]++] = from[i];
    std::swap(from, to);
  }
  if (from != ranked) memcpy(ranked, from, n * sizeof(Ranked));
}

// Orders the pairs [first, last), whose heads are the key bytes from at on:
// by those heads, then each group of equal heads by the next eight key bytes,
// and so on; a small group, or one whose keys are equal throughout, compares
// its items in full (which puts equal keys in data-file order).
void SortRanked(uint32_t first, uint32_t last, uint32_t at, const Before& before) {
  constexpr uint32_t kSmallGroup = 32;
  const auto byItem = [&before](const Ranked& x, const Ranked& y) { return before(x.index, y.index); };
  RadixByHead(gRanked + first, gRanked + gRankedRoom + first, last - first);
  at += 8;
  for (uint32_t i = first; i < last;) {
    uint32_t j = i + 1;
    while (j < last && gRanked[j].head == gRanked[i].head) ++j;
    if (j - i > 1) {
      if (at >= before.keyLength || j - i < kSmallGroup) {
        if (!std::is_sorted(gRanked + i, gRanked + j, byItem)) std::sort(gRanked + i, gRanked + j, byItem);
      } else {
        for (uint32_t k = i; k < j; ++k)
          gRanked[k].head = KeyHead(ItemAt(gRanked[k].index) + 10 + at, before.keyLength - at);
        SortRanked(i, j, at, before);
      }
    }
    i = j;
  }
}

void SortPointers(uint32_t first, uint32_t last) {
  CmdBlock* b = pCmdData;
  const Before before{b->sortMem, b->itemLength, b->keyLength};
  const uint32_t n = last - first + 1;
  if (n > gRankedRoom) {
    FreeRanked();
    const uint64_t bytes = 2 * sizeof(Ranked) * static_cast<uint64_t>(n);
    if (bytes <= UINT32_MAX) gRanked = static_cast<Ranked*>(CmdMalloc(static_cast<uint32_t>(bytes)));
    if (gRanked) gRankedRoom = n;
  }
  uint32_t* list = b->pointerList + first;
  if (gRanked == nullptr) {
    gSharedKeyBytes = 0;
    std::sort(list, list + n, before);
    return;
  }
  // The key bytes all items of the train share decide nothing among them.
  const uint8_t* key0 = ItemAt(list[0]) + 10;
  uint32_t shared = b->keyLength;
  for (uint32_t i = 1; i < n && shared > 0; ++i) {
    const uint8_t* key = ItemAt(list[i]) + 10;
    uint32_t k = 0;
    while (k < shared && key[k] == key0[k]) ++k;
    shared = k;
  }
  if (shared < gSharedKeyBytes) gSharedKeyBytes = shared;
  for (uint32_t i = 0; i < n; ++i)
    gRanked[i] = {KeyHead(ItemAt(list[i]) + 10 + shared, b->keyLength - shared), list[i]};
  SortRanked(0, n, shared, before);
  for (uint32_t i = 0; i < n; ++i) list[i] = gRanked[i].index;
}

uint8_t Upper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// The transformation of a record byte at a key entry.
uint8_t KeyByte(const KeySpecEntry* e, uint8_t c) {
  CmdBlock* b = pCmdData;
  if (e->flags & kKsUpper) c = Upper(c);
  if (b->isSort) {
    if (b->seqLoaded) c = b->seqTable[c];
    if (e->flags & kKsOffset) c = static_cast<uint8_t>(c - e->offset);
    if (e->flags & kKsSigned) {
      if (b->negSeen) {
        c = static_cast<uint8_t>('O' - c);
      } else if (c == '-') {
        b->negSeen = 1;
        c = ' ';
      }
      if (e->flags & kKsLastSigned) b->negSeen = 0;
    }
    if (e->flags & kKsDesc) c = static_cast<uint8_t>(255 - c);
  }
  return c;
}

// The selection test of an entry on c (the record's byte, or a blank past
// the record's end); true when the record passes.
bool SelectionTest(const KeySpecEntry* e, uint8_t c) {
  if (e->flags & kKsExpr) {
    const bool state = GetState() == 1;
    return (e->flags & kKsEq) ? state : !state;
  }
  return (e->flags & kKsEq) ? c == e->match : c != e->match;
}

int32_t GetKeyChar(uint32_t column, uint8_t* c) {
  CmdBlock* b = pCmdData;
  for (;;) {
    const KeySpecEntry* e = b->keyCursor;
    if (e->keyPos == kKeyEnd) return kDone;
    if (e->column == column) {
      if (e->flags & kKsExpr) ChkPopt(b->inCursor, column);
      if (e->flags & (kKsEq | kKsNotEq)) {
        if (!SelectionTest(e, *c)) {
          b->selPasses = 0;
          return kRejected;
        }
        ++b->selPasses;
      }
      ++b->keyCursor;
      if (e->flags & kKsKey) {
        *c = KeyByte(e, *c);
        return e->keyPos;
      }
      continue;
    }
    if (e->column > column) return kSkipBase - static_cast<int32_t>(e->column - column - 1);
    ++b->keyCursor;
  }
}

// The key bytes of columns the record does not reach: a blank (0xE0 for a
// descending SORT key), with no other transformation.
int32_t PadKeyChar(uint8_t* c) {
  CmdBlock* b = pCmdData;
  for (;;) {
    const KeySpecEntry* e = b->keyCursor;
    if (e->keyPos == kKeyEnd) return kDone;
    ++b->keyCursor;
    if (e->flags & (kKsEq | kKsNotEq)) {
      if (!SelectionTest(e, ' ')) {
        b->selPasses = 0;
        return kDone;
      }
      ++b->selPasses;
    }
    if (e->flags & kKsKey) {
      *c = (b->isSort && (e->flags & kKsDesc)) ? 0xE0 : ' ';
      return e->keyPos;
    }
  }
}

// Moves the input cursor one byte on; false at the end of the input. rc gets
// -4 when a block cannot be read.
bool Advance(int32_t* rc) {
  CmdBlock* b = pCmdData;
  ++b->inCursor;
  if (--b->bytesLeft > 0) return true;
  const int32_t got = fillInputBuffer(b->inFd);
  if (got < 0) *rc = kRcInputRead;
  return got > 0;
}

// The byte after the cursor, or -1 when the data file ends at the cursor.
int32_t NextByte() {
  CmdBlock* b = pCmdData;
  if (b->bytesLeft > 1) return b->inCursor[1];
  if (b->bytesInBuffer == kInBlock) return b->inCursor[1];  // the look-ahead byte
  return -1;
}

// The end-of-record mark at or after p in the buffer (a first character
// followed by the second, for a two-byte mark; the look-ahead byte behind a
// full block counts), or null when the buffer holds none.
const uint8_t* FindMark(const uint8_t* p, const uint8_t* end) {
  CmdBlock* b = pCmdData;
  for (;;) {
    p = static_cast<const uint8_t*>(memchr(p, b->eor1, static_cast<size_t>(end - p)));
    if (p == nullptr || b->eorLen == 1) return p;
    if (p + 1 < end ? p[1] == b->eor2 : (b->bytesInBuffer == kInBlock && p[1] == b->eor2)) return p;
    ++p;
  }
}

// The column after n record bytes from column, a TAB standing for blanks up
// to the next multiple of 8 when TABs expand (which is then noted).
uint32_t ColumnAfter(uint32_t column, const uint8_t* p, uint32_t n) {
  CmdBlock* b = pCmdData;
  if (!b->expandTabs) return column + n;
  const uint8_t* end = p + n;
  while (const uint8_t* tab = static_cast<const uint8_t*>(memchr(p, '\t', static_cast<size_t>(end - p)))) {
    b->spaceFound = 1;
    column += static_cast<uint32_t>(tab - p);
    column += 8 - column % 8;
    p = tab + 1;
  }
  return column + static_cast<uint32_t>(end - p);
}

// A plain key table as runs of neighbouring columns that fill neighbouring
// key bytes, each copied at once.
struct KeySpan {
  uint32_t column, keyPos, length;
  bool upper;
};
KeySpan gSpans[kKeyTableMax];
uint32_t gSpanCount = 0;

// True when every key-table entry only puts its record byte (upper-cased or
// not) into the key: no selection test, no sequence table, no SORT change.
// The spans of such a table are then ready.
bool PlainKeyTable() {
  CmdBlock* b = pCmdData;
  if ((b->isSort && b->seqLoaded) || b->selCount != 0) return false;
  gSpanCount = 0;
  for (const KeySpecEntry* e = b->keys; e->keyPos != kKeyEnd; ++e) {
    if (e->flags != kKsKey && e->flags != (kKsKey | kKsUpper)) return false;
    const bool upper = (e->flags & kKsUpper) != 0;
    KeySpan* last = gSpanCount ? &gSpans[gSpanCount - 1] : nullptr;
    if (last && last->upper == upper && e->column == last->column + last->length &&
        e->keyPos == last->keyPos + last->length)
      ++last->length;
    else
      gSpans[gSpanCount++] = {e->column, e->keyPos, 1, upper};
  }
  return true;
}

// A record of a plain key table that lies in the buffer: its key is taken
// straight from its bytes, blanks past its end, and the cursor moves to its
// mark (a text record, whose TABs must not expand) or past it (a fixed-length
// record, which must leave a byte of the buffer behind it and, with "g", end
// with its mark). The record's byte count, or -1 when the record must be
// read byte by byte (which also reports a bad mark).
int32_t PlainRecord(uint8_t* key, bool fixed) {
  CmdBlock* b = pCmdData;
  const uint8_t* p = b->inCursor;
  uint32_t n;
  if (fixed) {
    n = b->recordLength;
    if (static_cast<uint32_t>(b->bytesLeft) <= n) return -1;
    if (b->optG && n >= 2 &&
        !(b->savedEorLen == 2 ? p[n - 2] == b->eor1 && p[n - 1] == b->eor2 : p[n - 1] == b->eor1))
      return -1;
  } else {
    const uint8_t* mark = FindMark(p, p + b->bytesLeft);
    if (mark == nullptr) return -1;
    n = static_cast<uint32_t>(mark - p);
    if (b->expandTabs && memchr(p, '\t', n)) return -1;
  }
  for (uint32_t i = 0; i < gSpanCount; ++i) {
    const KeySpan& k = gSpans[i];
    uint8_t* to = key + k.keyPos;
    if (k.column + k.length <= n) {
      memcpy(to, p + k.column, k.length);
    } else {
      for (uint32_t j = 0; j < k.length; ++j) to[j] = k.column + j < n ? p[k.column + j] : ' ';
    }
    if (k.upper)
      for (uint32_t j = 0; j < k.length; ++j) to[j] = Upper(to[j]);
  }
  b->inCursor += n;
  b->bytesLeft -= static_cast<int32_t>(n);
  return static_cast<int32_t>(n);
}

// The saved start of a fixed-length record whose first bytes are NUL.
struct RecordStart {
  uint64_t recordPos, nextRead;
  uint32_t offset, bytesInBuffer;
  int32_t bytesLeft;
};

RecordStart Remember() {
  CmdBlock* b = pCmdData;
  return {b->recordPos, b->nextRead, static_cast<uint32_t>(b->inCursor - b->inBuf),
          b->bytesInBuffer, b->bytesLeft};
}

int32_t GoBack(const RecordStart& s) {
  CmdBlock* b = pCmdData;
  b->recordPos = s.recordPos;
  if (b->nextRead != s.nextRead) {
    b->nextRead = s.nextRead - s.bytesInBuffer;
    const int32_t got = fillInputBuffer(b->inFd);
    if (got < 0) return kRcInputRead;
  }
  b->inCursor = b->inBuf + s.offset;
  b->bytesLeft = s.bytesLeft;
  return 0;
}

// SORT of text records drops NUL bytes without looking at them one by one;
// a hole of a sparse data file is passed over without reading it.
int32_t SkipNulRun() {
  CmdBlock* b = pCmdData;
  for (;;) {
    const uint8_t* p = b->inCursor;
    const uint8_t* end = p + b->bytesLeft;
    while (p < end && *p == 0) ++p;
    b->recordPos += static_cast<uint64_t>(p - b->inCursor);
    b->bytesLeft -= static_cast<int32_t>(p - b->inCursor);
    b->inCursor = const_cast<uint8_t*>(p);
    if (b->bytesLeft > 0) return 0;
    const off_t data = lseek(b->inFd, static_cast<off_t>(b->nextRead), SEEK_DATA);
    if (data > static_cast<off_t>(b->nextRead)) {
      b->recordPos += static_cast<uint64_t>(data) - b->nextRead;
      b->nextRead = static_cast<uint64_t>(data);
    }
    const int32_t got = fillInputBuffer(b->inFd);
    if (got < 0) return kRcInputRead;
    if (got == 0) return 1;
  }
}

// Skips a run of NUL bytes (deleted records). 1 when the input ended, 0 to
// go on with the record at the cursor, or a negative code.
int32_t SkipDeleted() {
  CmdBlock* b = pCmdData;
  const bool fixed = b->fixedLen != 0;
  const bool groups = b->isIndex && !fixed && !b->optV;
  const uint32_t recLen = b->recordLength;
  if (*b->inCursor != 0) return 0;
  if (b->isSort && !fixed) return SkipNulRun();
  int32_t rc = 0;
  uint64_t run = 0;
  RecordStart start{};
  uint32_t inRecord = 0;
  while (*b->inCursor == 0) {
    if (groups && recLen && run % recLen == 0) {
      ++b->deletedCount;
      if (int32_t r = InsertDDRN()) return r;
    }
    if (fixed) {
      if (inRecord == 0) start = Remember();
      if (++inRecord == recLen) {
        inRecord = 0;
        if (b->isIndex) {
          ++b->deletedCount;
          const uint64_t here = b->recordPos;
          b->recordPos = start.recordPos;
          int32_t r = InsertDDRN();
          b->recordPos = here;
          if (r) return r;
        }
      }
    }
    ++run;
    ++b->recordPos;
    if (!Advance(&rc)) return rc ? rc : 1;
  }
  if (groups && recLen && run % recLen != 0) {
    if (!b->varFound) {
      b->posInvalid = 1;
      if (b->debug) CmdOutInfoString("\nCreateSubList(1): Variable record detected after deleted record!\n");
    }
    b->varFound = 1;
  }
  if (fixed && inRecord != 0) {
    if (int32_t r = GoBack(start)) return r;
    return 2;  // the record is read normally, its NULs being data
  }
  return 0;
}

}  // namespace

extern "C" {

int32_t faster(const uint8_t* a, const uint8_t* b) {
  if (int c = CompareKeys(a, b, pCmdData->keyLength)) return c;
  return ItemPos(a - 10) <= ItemPos(b - 10) ? -1 : 1;
}

// Both sort methods give the one strict (key, position) order; they share
// the fastest way to it.
void ShellSortList(uint32_t first, uint32_t last) { SortPointers(first, last); }

void QuickSortList(uint32_t first, uint32_t last) { SortPointers(first, last); }

// Returns the number of items of the train (the sentinel not counted).
uint32_t SortSubList(void) {
  CmdBlock* b = pCmdData;
  uint32_t n = 0;
  while (!IsSentinel(ItemAt(n))) {
    b->pointerList[n] = n;
    ++n;
  }
  b->pointerList[n] = n;
  if (n >= 2) {
    if (b->sortMethod == 1) QuickSortList(0, n - 1);
    else ShellSortList(0, n - 1);
  }
  return n;
}

int32_t SaveSortedSub(void) {
  CmdBlock* b = pCmdData;
  const int32_t fd = b->mergeWriteFd;
  const uint32_t len = b->itemLength;
  const uint8_t* first = ItemAt(b->pointerList[0]);
  const bool noRun = ItemPos(b->prevLast) == ~uint64_t{0};
  if (noRun) {
    b->trainTable[b->trainCount] = b->workOffset;
  } else if (faster(b->prevLast + 10, first + 10) == 1) {
    uint8_t sentinel[kItemRoom];
    memset(sentinel, 0xFF, len);
    if (OutWrite(fd, sentinel, len) != 0) return -1;
    b->workOffset += len;
    b->trainTable[b->trainCount] = b->workOffset;
  } else {
    --b->trainCount;
  }
  const uint8_t* last = nullptr;
  for (uint32_t i = 0; i < b->itemsPerTrain - 1; ++i) {
    const uint8_t* item = ItemAt(b->pointerList[i]);
    if (OutWrite(fd, item, len) != 0) return -1;
    b->workOffset += len;
    if (IsSentinel(item)) break;
    last = item;
  }
  if (OutFlush(fd) != 0) return -1;
  if (last) memcpy(b->prevLast, last, len);
  return 0;
}

int32_t CreateSubList(void) {
  CmdBlock* b = pCmdData;
  b->itemsLeft = static_cast<int32_t>(b->itemsPerTrain) - 1;
  uint8_t* item = b->sortMem;
  const uint32_t keyLen = b->keyLength;
  const bool fixed = b->fixedLen != 0;
  const bool plain = PlainKeyTable();
  for (;;) {
    b->selPasses = 0;
    if (b->bytesLeft <= 0) {
      const int32_t got = fillInputBuffer(b->inFd);
      if (got < 0) return kRcInputRead;
      if (got == 0) break;
    }
    if (*b->inCursor == 0) {
      const int32_t r = SkipDeleted();
      if (r < 0) return r;
      if (r == 1) break;
    }
    if (!fixed && *b->inCursor == 0x1A) break;

    const uint64_t pos = b->recordPos;
    memcpy(item, &pos, 8);
    b->keyCursor = b->keys;
    b->negSeen = 0;
    uint32_t skip = 0;
    bool finished = false;  // rejected, or the key table is done
    bool ended = false;     // the input ended inside this record
    bool marked = false;    // the record's end-of-record mark was found
    uint32_t column = 0, bytes = 0;
    int32_t rc = 0;
    uint8_t* key = item + 10;

    auto column1 = [&](uint8_t c) {
      if (skip) {
        --skip;
      } else if (!finished) {
        const int32_t r = GetKeyChar(column, &c);
        if (r >= 0) key[r] = c;
        else if (r <= kSkipBase) skip = static_cast<uint32_t>(kSkipBase - r);
        else finished = true;
      }
      ++column;
    };

    if (const int32_t n = plain ? PlainRecord(key, fixed) : -1; n >= 0) {
      bytes = column = static_cast<uint32_t>(n);
      finished = true;
      marked = !fixed;
    } else if (fixed) {
      const uint32_t recLen = b->recordLength;
      while (bytes < recLen) {
        const uint8_t c = *b->inCursor;
        if (b->optG && recLen - bytes == 2) {
          const bool ok = b->savedEorLen == 2
                              ? c == b->eor1 && NextByte() == b->eor2
                              : NextByte() == b->eor1;
          if (!ok) return kRcBadEor;
        }
        column1(c);
        ++bytes;
        if (!Advance(&rc)) {
          if (rc) return rc;
          ended = true;
          break;
        }
      }
    } else {
      for (;;) {
        const uint8_t c = *b->inCursor;
        if (c == b->eor1 && (b->eorLen == 1 || NextByte() == b->eor2)) {
          marked = true;
          break;
        }
        if (finished) {
          // Nothing more of this record goes into the key: find its end at once.
          const uint8_t* end = b->inCursor + b->bytesLeft;
          const uint8_t* p = FindMark(b->inCursor, end);
          const uint8_t* stop = p ? p : end;
          const uint32_t n = static_cast<uint32_t>(stop - b->inCursor);
          if (n > 0) {
            bytes += n;
            column = ColumnAfter(column, b->inCursor, n);
            b->inCursor += n - 1;
            b->bytesLeft -= static_cast<int32_t>(n - 1);
            if (!Advance(&rc)) {
              if (rc) return rc;
              ended = true;
              break;
            }
          }
          continue;
        }
        if (c == '\t' && b->expandTabs) {
          b->spaceFound = 1;
          const uint32_t n = 8 - column % 8;
          for (uint32_t k = 0; k < n; ++k) column1(' ');
        } else {
          column1(c);
        }
        ++bytes;
        if (!Advance(&rc)) {
          if (rc) return rc;
          ended = true;
          break;
        }
      }
    }

    if (!finished) {
      uint8_t c = ' ';
      for (int32_t r; (r = PadKeyChar(&c)) != kDone;) key[r] = c;
    }
    if (b->isIndex) {
      ++b->recordCount;
      if (b->optV && b->recordLength == 0)
        b->recordLength = std::max<uint32_t>(256, column) + b->eorLen;
      if (!fixed && b->optS && column > b->recordLength) {
        if (!b->longFound && b->debug)
          CmdPrintf("\nCreateSubList(1):\n1st Long Rec Length:%d at LFA:0x%.8lX Max Allowed RecordLength:%d!\n",
                    static_cast<int>(column), static_cast<unsigned long>(pos),
                    static_cast<int>(b->recordLength));
        b->longFound = 1;
      }
    }
    const uint32_t length = bytes + b->eorLen;
    if (length > 65535u - b->eorLen) return kRcLongRecord;
    const uint16_t len16 = static_cast<uint16_t>(length);
    memcpy(item + 8, &len16, 2);

    bool kept;
    if (b->isIndex) {
      kept = b->selPasses == b->selCount;
    } else {
      if (length > b->recordLength) b->recordLength = length;
      if (b->selKind == kSelKeep || b->selKind == kSelKeepExpr) {
        kept = true;
        if (b->selPasses == b->selCount) memcpy(b->savedKey, key, keyLen);
        else memcpy(key, b->savedKey, keyLen);
      } else {
        kept = b->selPasses == b->selCount;
      }
    }
    if (kept) {
      item += b->itemLength;
      --b->itemsLeft;
      if (b->isSort) b->selectedBytes += length;
    }
    if (ended) break;
    if (marked) {
      for (uint32_t k = 0; k < b->eorLen; ++k)
        if (!Advance(&rc)) {
          if (rc) return rc;
          break;
        }
    }
    b->recordPos += length;
    if (b->itemsLeft == 0) {
      memset(item, 0xFF, b->itemLength);
      return 0;
    }
  }
  memset(item, 0xFF, b->itemLength);
  return -1;
}

}  // extern "C"

namespace zad {

void PlaceTrain() {
  CmdBlock* b = pCmdData;
  b->itemsPerTrain = b->memObtained / (b->itemLength + 4) - 1;
  const size_t items = (static_cast<size_t>(b->itemLength) * b->itemsPerTrain + 7) & ~size_t{7};
  b->pointerList = reinterpret_cast<uint32_t*>(b->sortMem + items);
}

int32_t SortTrains(int32_t (*fill)()) {
  CmdBlock* b = pCmdData;
  b->trainCount = 0;
  gSharedKeyBytes = b->keyLength;
  bool written = false;
  struct RankedRelease {
    ~RankedRelease() { FreeRanked(); }
  } release;
  for (uint32_t train = 0;; ++train) {
    if (train % 6 == 0 && CmdAskHost(const_cast<char*>("")) != 0) {
      CmdOutInfoString(operCancel);
      return kRcCancel;
    }
    const int32_t r = fill();
    if (r == kRcInputRead || r == kRcBadEor || r == kRcLongRecord) return r;
    if (b->isIndex && r == kRcDdrWrite) return r;
    if (r < -1) return r;
    if (b->isIndex && b->recordCount > 4294967296ull) {
      CmdOutInfoString("\nToo many records to index\n");
      return kRcTooMany;
    }
    SortSubList();
    if (!(r != 0 && !written)) {
      if (SaveSortedSub() != 0) return kRcWorkWrite;
      written = true;
      ++b->trainCount;
      if (b->trainCount >= b->trainLimit) {
        CmdOutInfoString("\nToo many sort trains\n");
        return kRcTooMany;
      }
      if (CmdPrintfCan("Sort train %u\r", static_cast<unsigned>(b->trainCount)) != 0) {
        CmdOutInfoString(operCancel);
        return kRcCancel;
      }
    }
    if (r != 0) break;
  }
  FreeRanked();  // the merge needs no pairs
  b->recordCount = 0;
  if (!written) {
    if (SaveSortedSub() != 0) return kRcWorkWrite;
    ++b->trainCount;
  } else {
    CmdOutInfoString("\n");
  }
  uint8_t sentinel[kItemRoom];
  memset(sentinel, 0xFF, b->itemLength);
  if (OutWrite(b->mergeWriteFd, sentinel, b->itemLength) != 0 || OutFlush(b->mergeWriteFd) != 0)
    return kRcWorkWrite;
  b->workOffset += b->itemLength;
  return 0;
}

}  // namespace zad

extern "C" {

int32_t SortMain(void) {
  CmdBlock* b = pCmdData;
  if (b->isSort) memset(b->savedKey, 0, sizeof b->savedKey);
  if (int32_t r = SortTrains(CreateSubList)) return r;
  if (int32_t r = DoFancyMerge()) return r;
  b->recordCount += 1000 - b->progressCountdown;
  char templ[200];
  if (b->isSort) {
    snprintf(templ, sizeof templ, "%%%su records\n", gLongLongFormat);
    CopyText(gFormat, sizeof gFormat, templ);
    CmdPrintf(gFormat, static_cast<unsigned long long>(b->recordCount));
    return 0;
  }
  snprintf(templ, sizeof templ, "%%%su records, %%lu deleted entries\n", gLongLongFormat);
  CopyText(gFormat, sizeof gFormat, templ);
  CmdPrintf(gFormat, static_cast<unsigned long long>(b->recordCount),
            static_cast<unsigned long>(b->deletedCount));
  uint64_t cap = 1;
  for (int i = 0; i < 16; ++i) cap *= static_cast<uint64_t>(b->keysPerSector) + 1;
  cap -= 1;
  if (b->recordCount > cap * 95 / 100) {
    snprintf(templ, sizeof templ,
             "Record count of (%%%su) is more than 95 percent of %%%su records allowed for this ISI file!\n",
             gLongLongFormat, gLongLongFormat);
    CopyText(gFormat, sizeof gFormat, templ);
    CmdPrintf(gFormat, static_cast<unsigned long long>(b->recordCount),
              static_cast<unsigned long long>(cap));
  }
  return 0;
}

}  // extern "C"
