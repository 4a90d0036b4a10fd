// The AAMDEX build: every record of the data file is read once, in order,
// through a 64 KB block buffer with one byte of look-ahead; each record gets
// its bit in the record map of its block of 2048 records and its key fields
// are hashed into that block's bit maps by the same code that the AAM engine
// uses for a record written one by one, so a built index answers every query
// as one written record by record. A block is written when the records move
// past it; the header is written first as a placeholder and again at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "index/aam/aam_engine.h"
#include "util/aamdex.h"
#include "util/cmd.h"

using namespace zad;
using namespace zad::aam;

namespace zad {
AamdexState gAam;
AamdexProgram gAamdexProgram;
}  // namespace zad

namespace {

constexpr char kWriteFail[] = "Unable to write segment of aamdex file";
constexpr uint32_t kMapRow = 256;

uint8_t* Block() { return static_cast<uint8_t*>(pCmdData->aamBits); }

// Writes the block at blockBase: record map and bit rows, 65536 bytes at the
// block's place behind the header.
int32_t WriteBlock() {
  CmdBlock* b = pCmdData;
  const uint64_t off = SectorOffset(kHeaderSectors, gAam.blockBase / kRecordsPerBlock, 0);
  const uint8_t* p = Block();
  size_t left = kBlockBytes;
  uint64_t at = off;
  while (left) {
    ssize_t n = pwrite(b->outFd, p, left, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CmdPrintf("\n%s\n", kWriteFail);
      return kRcAamShortWrite;
    }
    p += n;
    at += static_cast<uint64_t>(n);
    left -= static_cast<size_t>(n);
  }
  memset(Block(), 0, kBlockBytes);
  return 0;
}

int32_t WriteHeader() {
  CmdBlock* b = pCmdData;
  EncodeAamHeader(gAam.header, b->aamHeader);
  size_t done = 0;
  while (done < kHeaderSize) {
    ssize_t n = pwrite(b->outFd, b->aamHeader + done, kHeaderSize - done,
                       static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      CmdPrintf("\n%s\n", kWriteFail);
      return kRcAamShortWrite;
    }
    done += static_cast<size_t>(n);
  }
  return 0;
}

// The input buffer: inCount bytes of the block count, inHave were read (one
// more holds the look-ahead byte), inPos is the cursor.
bool Refill(int32_t* code) {
  CmdBlock* b = pCmdData;
  gAam.inPos = 0;
  gAam.inCount = AamReadBlock(b->inFd, code);
  return gAam.inCount != 0;
}

// The byte after the cursor's byte, read ahead across the block's end; -1
// at the end of the data.
int NextByteAfterCursor() {
  if (gAam.inPos + 1 < gAam.inCount) return pCmdData->inBuf[gAam.inPos + 1];
  if (gAam.inPos + 1 < gAam.inHave) return pCmdData->inBuf[gAam.inPos + 1];
  return -1;
}

}  // namespace

extern "C" {

int32_t AamDetectEor(int32_t fd, uint8_t* buffer, uint32_t size) {
  CmdBlock* b = pCmdData;
  const off_t end = lseek(fd, 0, SEEK_END);
  if (end < 0) return -1;
  const uint32_t window = size > 1 ? size - 1 : 1;
  uint64_t pos = static_cast<uint64_t>(end);
  int32_t result = 4;
  // Each window is read with the byte before it, so the byte that precedes
  // a mark is always known.
  while (pos > 0 && result == 4) {
    const uint64_t start = pos > window ? pos - window : 0;
    const uint64_t from = start > 0 ? start - 1 : 0;
    const size_t n = static_cast<size_t>(pos - from);
    const int64_t got = ReadAt(fd, buffer, n, from);
    if (got != static_cast<int64_t>(n)) {
      // Bytes that were not read are never looked at: the default stays.
      break;
    }
    for (uint64_t i = pos; i > start; --i) {
      const uint8_t c = buffer[i - 1 - from];
      const int prev = i - 1 > from ? buffer[i - 2 - from] : -1;
      if (c == '\n') {
        if (prev == '\r') {
          b->eorBits = 0x40, b->eorLen = 2, b->eor1 = 13, b->eor2 = 10, result = 1;
        } else {
          b->eorBits = 0x80, b->eorLen = 1, b->eor1 = 10, b->eor2 = 0, result = 2;
        }
        break;
      }
      if (c == '\r') {
        if (prev == '\n') {
          b->eorBits = 0xC0, b->eorLen = 2, b->eor1 = 10, b->eor2 = 13, result = 3;
        } else {
          b->eorBits = 0x00, b->eorLen = 1, b->eor1 = 13, b->eor2 = 0, result = 0;
        }
        break;
      }
    }
    pos = start;
  }
  lseek(fd, 0, SEEK_SET);
  return result;
}

int32_t AamBlockLimit(uint8_t fresh) {
  CmdBlock* b = pCmdData;
  if (gAam.limitKnown) return 0;
  if (fresh || !gAam.sizeKnown) {
    const off_t end = lseek(b->inFd, 0, SEEK_END);
    if (end < 0) return kRcInputLseek;
    if (lseek(b->inFd, static_cast<off_t>(b->nextRead), SEEK_SET) < 0) return kRcInputLseek;
    gAam.dataSize = static_cast<uint64_t>(end);
    gAam.sizeKnown = true;
  }
  if (gAam.dataSize == 0) {
    gAam.blockLimit = 0;
    gAam.limitKnown = true;
  } else if (gAam.recordLength) {
    gAam.blockLimit = (gAam.dataSize / gAam.recordLength) >> 11;
    gAam.limitKnown = true;
  }
  return 0;
}

uint32_t AamReadBlock(int32_t fd, int32_t* code) {
  CmdBlock* b = pCmdData;
  *code = 0;
  if (b->nextRead <= gAam.lastRead) {
    if (b->debug) CmdPrintf("LastLFA reused more than once...:(%Xh)\n\r",
                            static_cast<uint32_t>(b->nextRead));
    if (++gAam.rereads >= 2) {
      CmdPrintf("LastLFA Re-read Error Detected...:(%Xh)\n\r", static_cast<uint32_t>(b->nextRead));
      *code = kRcAamReread;
      return 0;
    }
  } else {
    gAam.rereads = 0;
  }
  if (lseek(fd, static_cast<off_t>(b->nextRead), SEEK_SET) < 0) {
    *code = kRcInputLseek;
    return 0;
  }
  gAam.lastRead = b->nextRead;
  const int64_t got = ReadAt(fd, b->inBuf, kAamInRoom, b->nextRead);
  if (got < 0) {
    *code = kRcInputReadErr;
    gAam.inHave = 0;
    return 0;
  }
  uint32_t n = static_cast<uint32_t>(got);
  gAam.inHave = n;
  if (n > kInBlock || (n > 0 && b->inBuf[n - 1] == 0x1A)) --n;
  b->nextRead += n;
  return n;
}

int32_t AamReadRecord(void) {
  CmdBlock* b = pCmdData;
  const uint32_t eorLen = b->eorLen;
  gAam.recordBytes = eorLen;
  gAam.columns = 0;
  gAam.recordUsed = 0;
  int32_t code = 0;
  auto more = [&]() -> bool {
    if (gAam.inPos < gAam.inCount) return true;
    if (gAam.inEof || code) return false;
    if (Refill(&code)) return true;
    gAam.inEof = true;
    return false;
  };
  // Deleted records: runs of NUL bytes at the record's start.
  uint64_t run = 0;
  while (more() && b->inBuf[gAam.inPos] == 0) {
    ++gAam.inPos;
    ++b->recordPos;
    ++run;
    if (gAam.recordLength && run % gAam.recordLength == 0) ++b->deletedCount;
  }
  if (code) return code;
  if (run && (gAam.recordLength == 0 || run % gAam.recordLength != 0)) {
    if (!b->varFound) b->posInvalid = 1;
    b->varFound = 1;
  }
  uint8_t* rec = gAam.record;
  bool ended = false;
  while (more()) {
    const uint8_t c = b->inBuf[gAam.inPos];
    if (c == b->eor1) {
      if (eorLen == 1) {
        ++gAam.inPos;
        ended = true;
        break;
      }
      if (NextByteAfterCursor() == b->eor2) {
        // The mark's second byte may lie in the next block.
        ++gAam.inPos;
        if (!more()) return code ? code : kRcAamEnd;
        ++gAam.inPos;
        ended = true;
        break;
      }
    }
    if (c == '\t' && b->expandTabs) {
      gAam.columns = (gAam.columns / 8 + 1) * 8;
      b->spaceFound = 1;
    } else {
      ++gAam.columns;
    }
    ++gAam.recordBytes;
    // Input bytes and expanded columns are both bounded by the record buffer.
    if (gAam.recordBytes > kAamRecRoom || gAam.columns > kAamRecRoom) return kRcAamLongRec;
    rec[gAam.recordUsed++] = c;
    ++gAam.inPos;
  }
  if (code) return code;
  // A last record without its mark is a record all the same.
  if (!ended && gAam.recordUsed == 0) return kRcAamEnd;
  rec[gAam.recordUsed] = b->eor1;
  if (eorLen == 2) rec[gAam.recordUsed + 1] = b->eor2;
  rec[gAam.recordUsed + eorLen] = 0;
  const uint32_t length = gAam.columns + eorLen;
  if (gAam.recordLength == 0) {
    gAam.recordLength = b->optV && gAam.columns < 256 ? 256 + eorLen : length;
  } else if (length > gAam.recordLength) {
    b->longFound = 1;
    b->varFound = 1;
    b->posInvalid = 0;
  } else if (length < gAam.recordLength) {
    b->varFound = 1;
    b->posInvalid = 0;
  }
  return 0;
}

int32_t AamBuildBlocks(void) {
  CmdBlock* b = pCmdData;
  const AamHeader& h = gAam.header;
  const bool variable = (h.flags & kHfVariable) != 0;
  HashCtx ctx;
  ctx.eor0 = b->eor1;
  ctx.eor1 = b->eor2;
  ctx.eorLen = b->eorLen;
  ctx.xlat = b->aamUpper;
  uint8_t sig[256];
  memset(sig, 0, sizeof sig);
  bool any = false;
  gAam.countdown = 1000;
  gAam.lastProgress = time(nullptr);
  for (;;) {
    int32_t rc = AamReadRecord();
    if (rc == kRcAamEnd) break;
    if (rc != 0) {
      switch (rc) {
        case kRcAamLongRec: CmdPrintf("\n%s\n", "A record longer than 32765 bytes was found."); break;
        case kRcInputReadErr: CmdPrintf("\n%s\n", "Error reading input file!"); break;
        case kRcInputLseek: CmdPrintf("\n%s\n", "Lseek error accessing input file!"); break;
        default: break;
      }
      return rc;
    }
    any = true;
    const uint64_t r = b->recordPos / gAam.recordLength;
    while (r - gAam.blockBase >= kRecordsPerBlock) {
      if (!gAam.limitKnown) {
        if (int32_t e = AamBlockLimit(0)) {
          CmdOutInfoString("Unable to retrieve EOF size of input data file!\n");
          return e;
        }
        if (!gAam.limitKnown) {
          CmdOutInfoString("Unable to calculate AAM BLock maximum count!\n");
          return kRcAamNoLimit;
        }
      }
      if (++gAam.blocksWritten > gAam.blockLimit) {
        CmdOutInfoString("Too many blocks written to the AAM file!\n");
        return kRcAamTooManyBlocks;
      }
      if (int32_t e = WriteBlock()) return e;
      gAam.blockBase += kRecordsPerBlock;
    }
    const uint64_t n = r - gAam.blockBase;
    const uint32_t byteIx = static_cast<uint32_t>(n / 8);
    const uint8_t bit = static_cast<uint8_t>(0x01u << (n % 8));
    uint8_t* blk = Block();
    blk[byteIx] |= bit;
    const size_t avail = gAam.recordUsed + b->eorLen;
    if (SelectByHeader(h, variable, b->eor1, gAam.record, avail)) {
      HashRecordKeys(h, ctx, variable, gAam.record, avail, kSigNew, sig);
      for (uint32_t v = 1; v < 256; ++v)
        if (sig[v] & kSigNew) blk[v * kMapRow + byteIx] |= bit;
    }
    if (--gAam.countdown == 0) {
      gAam.countdown = 1000;
      b->recordCount += 1000;
      const time_t now = time(nullptr);
      if (b->progressLines && now - gAam.lastProgress > gRecCountTimeOut) {
        gAam.lastProgress = now;
        if (CmdPrintfCan("%lu records\r", static_cast<unsigned long>(b->recordCount))) {
          CmdOutInfoString(operCancel);
          return kRcCancel;
        }
      }
    }
    b->recordPos += gAam.recordBytes;
  }
  b->recordCount += 1000 - gAam.countdown;
  char templ[64];
  snprintf(templ, sizeof templ, "%%%su records, %%lu deleted entries\n", gLongLongFormat);
  CmdPrintf(templ, static_cast<unsigned long long>(b->recordCount),
            static_cast<unsigned long>(b->deletedCount));
  if (any)
    if (int32_t e = WriteBlock()) return e;
  return 0;
}

int32_t AamWriteIndex(void) {
  CmdBlock* b = pCmdData;
  AamHeader& h = gAam.header;
  if (int32_t e = WriteHeader()) return e;
  // The flags steer the hashing (upper case, records walked by column).
  h.flags |= b->eorBits;
  if (gAam.optU) h.flags |= kHfUpper;
  if (b->optS) h.flags |= 0x2A;
  else if (b->optV) h.flags |= 0x22;
  else if (b->optW) h.flags |= 0x20;
  if (int32_t e = AamBuildBlocks()) return e;
  if (gAam.recordLength == 0) {
    CmdOutInfoString("\aNull file must have record length on command line\n");
    return kRcAamNullFile;
  }
  memset(h.dataName, 0, sizeof h.dataName);
  const char* name = b->inName;
  if (gAam.optZ) {
    if (const char* s = strrchr(name, '/')) name = s + 1;
  } else if (name[0] && name[1] == ':') {
    name += 2;
  }
  CopyText(h.dataName, sizeof h.dataName, name);
  h.recordLen = static_cast<uint16_t>(gAam.recordLength - b->eorLen);
  h.signature[0] = 'V', h.signature[1] = 'A', h.signature[2] = 'A', h.signature[3] = 'M';
  h.version = kVersionNative;
  h.dontCare = b->aamDontCare;
  h.osType |= gAam.optO;
  if (int32_t e = WriteHeader()) return e;
  if (!b->varFound) {
    if (b->spaceFound) CmdOutInfoString("Data file has space compression.\n");
    return 0;
  }
  if (b->spaceFound)
    CmdOutInfoString("Data file has variable length records and space compression.\n");
  else if (b->posInvalid && !b->optV)
    CmdOutInfoString("Data file record encountered with position invalid for fixed length records.\n");
  else
    CmdOutInfoString("Data file has variable length records.\n");
  if (b->longFound) CmdOutInfoString("Record longer than maximum record length was found.\n");
  if (gAam.recordLength >= 32768) {
    b->longFound = 1;
    CmdPrintf("%s\n", "A record longer than 32765 bytes was found.");
  }
  return 0;
}

}  // extern "C"
