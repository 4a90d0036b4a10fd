// The ISI compaction: not built yet; a compaction command stops with a message.
#include "util/cmd.h"

using namespace zad;

extern "C" int32_t CompactIndex(void) {
  CmdOutInfoString("The ISI compaction is not part of this library yet.\n");
  return kRcTagWrite;
}
