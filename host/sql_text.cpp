// The plain host's SQL file layer for text files: it claims no file, so no
// FCB is ever routed here; a call that arrives anyway finds no open file.
#include "core/errors.h"
#include "core/text.h"

using zad::kErrNotOpen;

extern "C" {
uint16_t FhSqlOpenD(FCB*, char*, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlPrepD(FCB*, char*, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlReadD(FCB*, void*, uint8_t) { return kErrNotOpen; }
uint16_t FhSqlWriteD(FCB*, void*, uint8_t) { return kErrNotOpen; }
uint16_t FhSqlUpdateD(FCB*, void*, uint8_t) { return kErrNotOpen; }
int32_t FhSqlDeleteD(FCB*, uint8_t, int64_t) { return kErrNotOpen; }
int32_t FhSqlWeofD(FCB*, int64_t) { return kErrNotOpen; }
uint16_t FhSqlPositEofD(FCB*) { return kErrNotOpen; }
int32_t FhSqlFpositD(FCB*, uint32_t, uint32_t, uint64_t*, uint64_t*) { return kErrNotOpen; }
int32_t FhSqlRepositD(FCB*, uint64_t, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlFlushD(FCB*) { return kErrNotOpen; }
uint16_t FhSqlCloseD(FCB*, uint32_t) { return kErrNotOpen; }
}
