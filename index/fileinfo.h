// GETFILE, SETFILE and SETEOR: information about an open file and the change
// of its end-of-record form. Texts go to the name buffer of the global block
// and the result word receives their length.
#pragma once
#include <cstdint>

struct FCB;

extern "C" {
uint16_t FhGetFileInfo(FCB* f, uint32_t code, uint32_t* out);
uint16_t FhSetFileInfo(FCB* f, uint32_t code, uint32_t value);
uint16_t FhSetEor(FCB* f, uint8_t type);

// The host's SQL layer for FCBs it opened.
uint16_t FhSqlGetFileInfo(FCB* f, uint32_t code, uint32_t* out);
uint16_t FhSqlSetEor(FCB* f, uint8_t type);
uint16_t FhSqlioSetRecords(FCB* f, uint32_t count);
}
