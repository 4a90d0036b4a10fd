// The sort engine's entry points until the engine is part of the library:
// a SORT that passes the set-up stops here with a message.
#include "util/cmd.h"

using namespace zad;

extern "C" {

int32_t SortMain(void) {
  CmdOutInfoString("The sort engine is not part of this library yet.\n");
  return kRcWorkWrite;
}

int32_t CopyRecord(uint8_t*) { return kRcWorkWrite; }
int32_t ReformatRecord(uint8_t*) { return kRcWorkWrite; }
int32_t WriteTagRecord(uint8_t*) { return kRcTagWrite; }

}  // extern "C"
