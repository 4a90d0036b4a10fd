// The plain host's SQL file layer for AAM files: it claims no file, so no FCB
// is ever routed here; a call that arrives anyway finds no open file.
#include "core/errors.h"
#include "index/aam/aam.h"

using zad::kErrNotOpen;

extern "C" {
uint16_t FhSqlOpenA(FCB*, char*, uint8_t, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlPrepA(FCB*, char*, char*, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlCloseA(FCB*, uint32_t) { return kErrNotOpen; }
int32_t FhSqlReadA(FCB*, IoWord*, uint8_t, uint8_t, const char*, uint8_t) { return kErrNotOpen; }
int32_t FhSqlReadKG(FCB*, IoWord*, uint8_t, uint8_t) { return kErrNotOpen; }
uint16_t FhSqlRepositA(FCB*, char*, const uint8_t*, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlFpositA(FCB*, uint8_t*, uint32_t*) { return kErrNotOpen; }
uint16_t FhSqlWriteA(FCB*, IoWord*) { return kErrNotOpen; }
uint16_t FhSqlInsertA(FCB*) { return kErrNotOpen; }
uint16_t FhSqlUpdateA(FCB*, IoWord*) { return kErrNotOpen; }
uint16_t FhSqlDeleteA(FCB*, uint8_t) { return kErrNotOpen; }
}
