// The plain host's SQL file layer for ISI files: it claims no file, so no FCB
// is ever routed here; a call that arrives anyway finds no open file.
#include "core/errors.h"
#include "index/isi/isi_file.h"

using zad::kErrNotOpen;

extern "C" {
uint16_t FhSqlOpenI(FCB*, char*, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlPrepIEx(FCB*, char*, char*, const char*, uint32_t, uint16_t) { return kErrNotOpen; }
uint16_t FhSqlCloseI(FCB*, uint32_t) { return kErrNotOpen; }
uint16_t FhSqlReadI(FCB*, void*, uint8_t, uint8_t, const uint8_t*, uint16_t) { return kErrNotOpen; }
uint16_t FhSqlReadKS(FCB*, void*, uint8_t) { return kErrNotOpen; }
uint16_t FhSqlReadKP(FCB*, void*, uint8_t) { return kErrNotOpen; }
uint16_t FhSqlCountI(FCB*, const uint8_t*, uint16_t, const uint8_t*, uint16_t, uint32_t*) {
  return kErrNotOpen;
}
uint16_t FhSqlReadKeyI(FCB*, char**, uint16_t*) { return kErrNotOpen; }
uint16_t FhSqlWriteI(FCB*, void*, const uint8_t*, uint16_t) { return kErrNotOpen; }
uint16_t FhSqlInsertI(FCB*, const uint8_t*, uint16_t) { return kErrNotOpen; }
uint16_t FhSqlUpdateI(FCB*, void*) { return kErrNotOpen; }
uint16_t FhSqlDeleteI(FCB*, const uint8_t*, uint16_t, uint32_t) { return kErrNotOpen; }
}
