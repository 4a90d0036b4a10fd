// The INDEX build and the ISI compaction until they are part of the library:
// a command that passes the set-up stops here with a message. The build
// defines indexMain and CompactIndex in its own files and this file goes.
#include "util/cmd.h"

using namespace zad;

extern "C" {

int32_t indexMain(uint32_t, uint32_t) {
  CmdOutInfoString("The INDEX build is not part of this library yet.\n");
  return kRcTagWrite;
}

int32_t CompactIndex(void) {
  CmdOutInfoString("The ISI compaction is not part of this library yet.\n");
  return kRcTagWrite;
}

int32_t InsertDDRN(void) { return kRcDdrWrite; }

int32_t InsertKey(int32_t) { return kRcTagWrite; }

}  // extern "C"
