// The plain host's SQL layer for file lists: it claims no file, so no list
// primary is ever routed here; a call that arrives anyway finds no open file.
#include "core/errors.h"
#include "index/filelist.h"

extern "C" {
uint16_t FhSqlWriteF(FCB*, void*, uint32_t) { return zad::kErrNotOpen; }
uint16_t FhSqlDelF(FCB*) { return zad::kErrNotOpen; }
}
