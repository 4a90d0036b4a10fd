// The merge of the sort: groups of up to 30 sorted runs merged pass after
// pass between the two work files until one final pass hands every item in
// key order to the output function, and the output functions themselves
// (whole records through read-ahead windows over the data file, reformatted
// records, tag records, INDEX keys).
//
// A work file that a pass has read is emptied through its descriptor and
// written by the next pass; it is never opened again by name.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <utility>

#include "core/config.h"
#include "util/cmd.h"

using namespace zad;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kWindow = 65536;

uint8_t* gWindows = nullptr;  // F windows of the final pass, one allocation
uint32_t gInputs = 0;         // inputs of the current group
bool gTruncNoted = false;     // a record cut by TAB expansion was reported
// Eight key bytes of each input's current item, the first that not every
// item shares, as a big-endian number (zeros behind a shorter key): most
// choices of the next item are settled by comparing these, and only equal
// heads compare whole items. No item's head is above an end-of-run item's,
// whose key bytes are all ones.
uint64_t gHead[kMergeMax + 1];

void SetCurrent(MergeInput* m, uint32_t input, uint8_t* item) {
  m[input].cur = item;
  const uint32_t skip = gSharedKeyBytes;
  gHead[input] = KeyHead(item + 10 + skip, pCmdData->keyLength - skip);
}

// True when input i's current item comes before input j's.
inline bool Ahead(const MergeInput* m, uint32_t i, uint32_t j) {
  const uint64_t x = gHead[i], y = gHead[j];
  if (__builtin_expect(x == y, 0)) return faster(m[i].cur + 10, m[j].cur + 10) == -1;
  return x < y;
}

// The merge's tournament over the group's inputs: node 1 is the final, the
// children of node n are 2n and 2n + 1, and input i is the leaf gInputs + i.
// Each inner node keeps the input that lost its match, so that when the
// winner moves on only its own path from leaf to final is played again.
uint32_t gLoser[kMergeMax + 1];

// Plays the whole tournament; the winner.
uint32_t PlayAll(const MergeInput* m) {
  uint32_t winner[2 * (kMergeMax + 1)];
  for (uint32_t i = 0; i < gInputs; ++i) winner[gInputs + i] = i;
  for (uint32_t n = gInputs - 1; n >= 1; --n) {
    uint32_t x = winner[2 * n], y = winner[2 * n + 1];
    if (Ahead(m, y, x)) std::swap(x, y);
    winner[n] = x;
    gLoser[n] = y;
  }
  return winner[1];
}

// Plays the path of input w again after its item changed; the winner.
// The outcome of each match is taken by selection rather than a jump, as it
// is as hard to foresee as the keys are.
uint32_t Replay(const MergeInput* m, uint32_t w) {
  for (uint32_t n = (gInputs + w) / 2; n >= 1; n /= 2) {
    const uint32_t l = gLoser[n];
    const bool lost = Ahead(m, l, w);
    gLoser[n] = lost ? w : l;
    w = lost ? l : w;
  }
  return w;
}

// The runner-up: the best of the inputs that lost to the winner on its path.
uint32_t RunnerUp(const MergeInput* m, uint32_t w) {
  uint32_t n = (gInputs + w) / 2;
  uint32_t t = gLoser[n];
  for (n /= 2; n >= 1; n /= 2) t = Ahead(m, gLoser[n], t) ? gLoser[n] : t;
  return t;
}

void FreeWindows() {
  if (gWindows) CmdFree(gWindows);
  gWindows = nullptr;
}

int64_t FileSize(int32_t fd) {
  struct stat st;
  return fstat(fd, &st) == 0 ? st.st_size : -1;
}

// Reads one block of a run; a short read is tried again up to three times
// unless it ends at the end of the file.
bool ReadBlock(uint8_t* to, uint32_t bytes, uint64_t pos, int first, int failed) {
  CmdBlock* b = pCmdData;
  int64_t got = 0;
  for (int retries = 3;; --retries) {
    got = ReadAt(b->mergeReadFd, to, bytes, pos);
    if (got == static_cast<int64_t>(bytes)) return true;
    const int64_t size = FileSize(b->mergeReadFd);
    if (got >= 0 && size >= 0 && got == size - static_cast<int64_t>(pos)) return true;
    if (retries == 0) break;
    if (b->debug)
      CmdPrintf("\nDoFancyMerge(%d):\n Retry:%d  At location:0x%.8lX  Bytes read was:%d Should be:%d\n",
                first, retries, static_cast<unsigned long>(pos), static_cast<int>(got),
                static_cast<int>(bytes));
  }
  if (b->debug)
    CmdPrintf("\nDoFancyMerge(%d): Invalid blkLgt size read! %d:%d\n", failed,
              static_cast<int>(bytes), static_cast<int>(got));
  return false;
}

// The window of the chosen input that holds the item's record: the offset
// and the bytes available from it, or false when it is not there.
bool FindRecord(const uint8_t* item, const uint8_t** at, uint32_t* available) {
  CmdBlock* b = pCmdData;
  MergeInput* in = &b->merge[b->smallestInput];
  const uint64_t pos = ItemPos(item);
  for (int pass = 0; pass < 2; ++pass) {
    if (pos >= in->winStart && pos - in->winStart < in->winLoaded) {
      const uint32_t off = static_cast<uint32_t>(pos - in->winStart);
      *at = in->window + off;
      *available = in->winLoaded - off;
      return true;
    }
    if (pass == 0) PreLoadBuffer(b->inFd, b->smallestInput);
  }
  return false;
}

// The record's bytes as the output takes them. A last record of the data
// file that has no end-of-record mark gets its mark here.
int32_t WriteRecord(const uint8_t* at, uint32_t available, uint32_t length) {
  CmdBlock* b = pCmdData;
  if (available >= length) {
    if (OutWrite(b->outFd, at, length) == 0) return 0;
  } else if (available + b->eorLen >= length) {
    const uint8_t eor[2] = {b->eor1, b->eor2};
    const uint32_t missing = length - available;
    if (OutWrite(b->outFd, at, available) == 0 &&
        OutWrite(b->outFd, eor + (b->eorLen - missing), missing) == 0)
      return 0;
  } else {
    return kRcNotInWindow;
  }
  b->mergeWriteFd = b->outFd;
  return kRcWorkWrite;
}

}  // namespace

extern "C" {

uint32_t SelectMergeInput(void) {
  CmdBlock* b = pCmdData;
  MergeInput* m = b->merge;
  uint32_t s = b->smallestInput, t = b->secondInput;
  // While the winner stays ahead of the runner-up it stays ahead of every
  // input on its path too, so the tournament needs no replay.
  if (s != kNone && t != kNone && Ahead(m, s, t)) return s;
  s = s == kNone ? PlayAll(m) : Replay(m, s);
  b->smallestInput = s;
  b->secondInput = RunnerUp(m, s);
  return s;
}

int32_t PreLoadBuffer(int32_t fd, uint32_t input) {
  CmdBlock* b = pCmdData;
  MergeInput* in = &b->merge[input];
  const uint8_t* item = in->cur;
  const uint64_t cap = in->winCap;
  uint64_t cs = ItemPos(item), ce = cs + ItemLen(item);
  uint64_t as = cs, ae = ce, total = ItemLen(item);
  const uint8_t* next = item + b->itemLength;
  for (int32_t k = 1; k < in->itemsLeft; ++k, next += b->itemLength) {
    if (IsSentinel(next)) break;
    const uint64_t q = ItemPos(next), m = ItemLen(next);
    if (q < cs) {
      if (ce - q > cap) break;
      cs = q;
    } else if (q + m > ce) {
      if (q + m - cs > cap) break;
      ce = q + m;
    }
    total += m;
    if (ce - cs < 200 * total) {
      as = cs;
      ae = ce;
    }
  }
  in->winStart = as;
  in->winEnd = ae;
  const int64_t got = ReadAt(fd, in->window, static_cast<size_t>(ae - as), as);
  in->winLoaded = got > 0 ? static_cast<uint32_t>(got) : 0;
  if (got == static_cast<int64_t>(ae - as)) return 0;
  if (b->debug)
    CmdPrintf("\nPreLoadBuffer: Invalid buffer size read! %d:%d\n", 65536, static_cast<int>(got));
  return 1;
}

int32_t CopyRecord(uint8_t* item) {
  const uint8_t* at;
  uint32_t available;
  if (!FindRecord(item, &at, &available)) return kRcNotInWindow;
  return WriteRecord(at, available, ItemLen(item));
}

int32_t ReformatRecord(uint8_t* item) {
  CmdBlock* b = pCmdData;
  const uint8_t* rec;
  uint32_t available;
  if (!FindRecord(item, &rec, &available)) return kRcNotInWindow;
  uint32_t len = ItemLen(item) - b->eorLen;
  if (len > available) len = available;
  if (b->spaceFound && memchr(rec, '\t', len)) {
    uint32_t n = 0;
    bool cut = false;
    for (uint32_t i = 0; i < len; ++i) {
      const uint32_t span = rec[i] == '\t' ? 8 - n % 8 : 1;
      if (n + span > 65535) {
        cut = true;
        break;
      }
      if (rec[i] == '\t') memset(b->tabBuf + n, ' ', span);
      else b->tabBuf[n] = rec[i];
      n += span;
    }
    if (cut && !gTruncNoted) {
      gTruncNoted = true;
      CmdOutInfoString("A record grows beyond 65535 bytes by TAB expansion and was cut.\n");
    }
    rec = b->tabBuf;
    len = n;
  }
  uint32_t out = 0;
  for (int i = 0; b->reformatStart[i] != 65535; ++i) {
    const uint32_t start = b->reformatStart[i], n = b->reformatLen[i];
    if (n & 0x8000u) {
      memcpy(b->reformatBuf + out, b->literals + start, n & 0x7FFF);
      out += n & 0x7FFF;
      continue;
    }
    if (start + n <= len) {
      memcpy(b->reformatBuf + out, rec + start, n);
    } else {
      memset(b->reformatBuf + out, ' ', n);
      if (start < len) memcpy(b->reformatBuf + out, rec + start, len - start);
    }
    out += n;
  }
  if (b->eorLen >= 1) b->reformatBuf[out++] = b->eor1;
  if (b->eorLen == 2) b->reformatBuf[out++] = b->eor2;
  if (OutWrite(b->outFd, b->reformatBuf, out) != 0) {
    b->mergeWriteFd = b->outFd;
    return kRcWorkWrite;
  }
  return 0;
}

int32_t WriteTagRecord(uint8_t* item) {
  CmdBlock* b = pCmdData;
  if (b->isSort) {
    if (OutWrite(b->outFd, item, b->tagLength) != 0) {
      b->mergeWriteFd = b->outFd;
      return kRcTagWrite;
    }
    return 0;
  }
  b->curLevel = 0;
  b->curItem = item;
  const uint32_t len = ItemLen(item);
  if (len != b->recordLength) {
    const bool shorter = len < b->recordLength;
    uint8_t& seen = shorter ? b->shortFound : b->longFound;
    if (!seen && b->debug)
      CmdPrintf(shorter ? "\nWriteTagRecord(1):\n1st Short Rec Length:%d at LFA:0x%.8lX Max Allowed RecordLength:%d!\n"
                        : "\nWriteTagRecord(2):\n1st Long Rec Length:%d at LFA:0x%.8lX Max Allowed RecordLength:%d!\n",
                static_cast<int>(len), static_cast<unsigned long>(ItemPos(item)),
                static_cast<int>(b->recordLength));
    seen = 1;
    b->varFound = 1;
    b->posInvalid = 0;
  }
  const int32_t r = InsertKey(0);
  return r == 0 ? 0 : r == kRcTreeLevel ? kRcTreeLevel : kRcTagWrite;
}

int32_t DoFancyMerge(void) {
  CmdBlock* b = pCmdData;
  time_t lastProgress = time(nullptr);
  const uint32_t runs0 = static_cast<uint32_t>(b->trainCount);
  const uint32_t len = b->itemLength;
  uint32_t fan;
  bool final = false;
  if (runs0 <= 30 && runs0 <= b->itemsPerTrain - 1) {
    fan = runs0;
    final = true;
  } else {
    fan = 6;
    const uint64_t r = runs0;
    if (runs0 <= 900)
      while (static_cast<uint64_t>(fan) * fan < r) ++fan;
    else
      while (static_cast<uint64_t>(fan) * fan * fan < r) ++fan;
  }
  if (fan > kMergeMax) fan = kMergeMax;
  if (fan == 0) fan = 1;

  uint32_t w = kWindow;
  for (;;) {
    gWindows = static_cast<uint8_t*>(CmdMalloc(w * fan));
    if (gWindows) break;
    const uint32_t less = b->recordLength * fan;
    if (w <= less || w - less < b->recordLength) {
      CmdOutInfoString("\nInternal Error: Unable to allocate merge buffer!\n\r");
      return kRcWorkRead;
    }
    w -= less;
  }
  if (b->debug) CmdPrintf("\nDoFancyMerge(0): InLength: %d maxItems:%d\n", static_cast<int>(w), static_cast<int>(fan));
  for (uint32_t i = 0; i < fan; ++i) {
    b->merge[i].window = gWindows + static_cast<size_t>(i) * w;
    b->merge[i].winStart = b->merge[i].winEnd = ~uint64_t{0};
    b->merge[i].winCap = w;
    b->merge[i].winLoaded = 0;
  }

  uint32_t runs = runs0;
  for (;;) {
    uint32_t groups = 0, taken = 0;
    uint64_t outOffset = 0;
    b->trainRead = b->trainWrite = b->trainTable;
    std::swap(b->mergeReadFd, b->mergeWriteFd);
    const uint32_t perBlock = ((b->memObtained / len) - 1) / fan;
    const uint32_t blockBytes = perBlock * len;
    const bool sortFinal = final && b->isSort && b->outputFn != WriteTagRecord;
    bool lastGroup = false;
    while (!lastGroup) {
      ++groups;
      if (!final && CmdPrintfCan("Merge pass %u\r", groups) != 0) {
        FreeWindows();
        CmdOutInfoString(operCancel);
        return kRcCancel;
      }
      const uint64_t groupStart = outOffset;
      gInputs = 0;
      while (gInputs < fan && taken < runs) {
        const uint64_t pos = *b->trainRead++;
        MergeInput* in = &b->merge[gInputs];
        in->block = b->sortMem + static_cast<size_t>(gInputs) * blockBytes;
        if (!ReadBlock(in->block, blockBytes, pos, 2, 1)) {
          FreeWindows();
          return kRcWorkRead;
        }
        in->nextRead = pos + blockBytes;
        SetCurrent(b->merge, gInputs, in->block);
        in->itemsLeft = static_cast<int32_t>(perBlock);
        if (sortFinal) PreLoadBuffer(b->inFd, gInputs);
        ++gInputs;
        ++taken;
      }
      if (taken == runs) lastGroup = true;
      b->smallestInput = b->secondInput = kNone;
      for (;;) {
        const uint32_t s = gInputs == 1 ? 0 : SelectMergeInput();
        if (gInputs == 1) b->smallestInput = 0;
        MergeInput* in = &b->merge[s];
        uint8_t* item = in->cur;
        if (IsSentinel(item)) break;
        if (final) {
          if (int32_t r = b->outputFn(item)) {
            FreeWindows();
            return r;
          }
          if (--b->progressCountdown == 0) {
            b->progressCountdown = 1000;
            b->recordCount += 1000;
            const time_t now = time(nullptr);
            if (b->progressLines && now - lastProgress > gRecCountTimeOut) {
              lastProgress = now;
              if (CmdPrintfCan("%lu records\r", static_cast<unsigned long>(static_cast<uint32_t>(b->recordCount))) != 0) {
                FreeWindows();
                CmdOutInfoString(operCancel);
                return kRcCancel;
              }
            }
          }
        } else {
          if (OutWrite(b->mergeWriteFd, item, len) != 0) {
            FreeWindows();
            return kRcWorkWrite;
          }
          outOffset += len;
        }
        if (--in->itemsLeft == 0) {
          if (!ReadBlock(in->block, blockBytes, in->nextRead, 4, 3)) {
            FreeWindows();
            return kRcWorkRead;
          }
          in->nextRead += blockBytes;
          SetCurrent(b->merge, s, in->block);
          in->itemsLeft = static_cast<int32_t>(perBlock);
          if (sortFinal) PreLoadBuffer(b->inFd, s);
        } else {
          SetCurrent(b->merge, s, in->cur + len);
        }
      }
      if (!final) {
        uint8_t sentinel[kItemRoom];
        memset(sentinel, 0xFF, len);
        if (OutWrite(b->mergeWriteFd, sentinel, len) != 0 || OutFlush(b->mergeWriteFd) != 0) {
          FreeWindows();
          return kRcWorkWrite;
        }
        *b->trainWrite++ = groupStart;
        outOffset += len;
      }
    }
    if (!final) CmdOutInfoString("\n");
    runs = groups;
    final = runs <= fan;
    b->trainCount = static_cast<int32_t>(runs);
    // The file just read is emptied for the next pass to write.
    if (runs > 1) {
      if (ftruncate(b->mergeReadFd, 0) != 0 || lseek(b->mergeReadFd, 0, SEEK_SET) != 0) {
        FreeWindows();
        return kRcWorkWrite;
      }
    } else {
      const int32_t read = b->mergeReadFd;
      const int i = read == b->work1Fd ? 0 : 1;
      int32_t* fd = i == 0 ? &b->work1Fd : &b->work2Fd;
      CloseFd(fd);
      if (!b->debug && b->workName[i]) unlink(b->workName[i]);
      b->mergeReadFd = -1;
      FreeWindows();
      return 0;
    }
  }
}

}  // extern "C"
