// The input stage of the sort: the sort memory and the reading of the data
// file in 64 KB blocks with one byte of look-ahead.
#include <sys/stat.h>

#include "core/config.h"
#include "util/cmd.h"

using namespace zad;

extern "C" {

uint32_t hugemem(uint32_t size) {
  CmdBlock* b = pCmdData;
  while (size >= 8192) {
    b->sortMem = gCmdProgram.active ? ProgramWorkArea(size) : static_cast<uint8_t*>(CmdMalloc(size));
    if (b->sortMem) return size;
    size /= 2;
  }
  return 0;
}

// A short read is tried again up to three times unless it ends at the end
// of the file; a Ctrl-Z that ends the file is no data of a text file.
int32_t fillInputBuffer(int32_t fd) {
  CmdBlock* b = pCmdData;
  b->inCursor = b->inBuf;
  const bool fixed = b->fixedLen != 0;
  int64_t keep = 0;
  for (int retries = 3;; --retries) {
    const int64_t got = ReadAt(fd, b->inBuf, kInBlock + 1, b->nextRead);
    keep = got < 0 ? 0 : got;
    bool dropped = false;
    if (got == kInBlock + 1 || (got > 0 && b->inBuf[got - 1] == 0x1A)) {
      if (!fixed || got == kInBlock + 1) {
        keep = got - 1;
        dropped = got != kInBlock + 1;
      }
    }
    if (keep == kInBlock) break;
    struct stat st;
    const int64_t size = got >= 0 && fstat(fd, &st) == 0 ? st.st_size : -1;
    const int64_t expected = size - static_cast<int64_t>(b->nextRead) - (dropped ? 1 : 0);
    if (got >= 0 && size >= 0 && keep == expected) break;
    if (retries == 0) {
      if (b->debug) CmdOutInfoString("\nfillInputBuffer(1): Invalid number of bytes read!\n");
      return kRcInputRead;
    }
    if (b->debug)
      CmdPrintf("\nfillInputBuffer(2):\n Retry:%d  At location:0x%.8lX  Bytes read was:%d Should be:%d\n",
                retries, static_cast<unsigned long>(b->nextRead), static_cast<int>(keep),
                static_cast<int>(expected));
  }
  b->nextRead += static_cast<uint64_t>(keep);
  b->bytesInBuffer = static_cast<uint32_t>(keep);
  b->bytesLeft = static_cast<int32_t>(keep);
  return static_cast<int32_t>(keep);
}

}  // extern "C"
