// The engine's switches for a program that has the utilities built in
// (vorindex) instead of running them from the library: the names the
// utilities open, the host's information callback and the sort work area
// that such a program takes for itself and never gives back.
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/names.h"
#include "util/cmd.h"

namespace {
// The work area a program took: it serves every later run that asks for no
// more, and is never given back.
uint8_t* gArea = nullptr;
uint32_t gAreaSize = 0;
}  // namespace

namespace zad {

CmdProgram gCmdProgram;

std::string CmdFullName(const char* name) {
  return gCmdProgram.active ? std::string(name) : WithQorCurDir(name);
}

void CmdInsertCurDir(char* buffer, uint32_t size) {
  if (!gCmdProgram.active) FhInsertQorCurDir(buffer, size);
}

uint32_t CmdAskHost(void* value) {
  if (!gCmdProgram.active) return CmdInfoCallback(value);
  return gCmdProgram.stopRequested && gCmdProgram.stopRequested() ? 1 : 0;
}

uint8_t* ProgramWorkArea(uint32_t size) {
  if (gArea && gAreaSize >= size) return gArea;
  void* p = gCmdProgram.takeWorkArea ? gCmdProgram.takeWorkArea(size) : malloc(size);
  if (p == nullptr) return nullptr;
  gArea = static_cast<uint8_t*>(p);
  gAreaSize = size;
  return gArea;
}

bool IsProgramWorkArea(const void* p) { return p != nullptr && p == gArea; }

}  // namespace zad
