// The plain host's SQL layer for the statements on files by name and file
// information: it claims no name and routes no FCB, so a call that arrives
// anyway finds no file.
#include "core/errors.h"
#include "core/filename_ops.h"
#include "index/fileinfo.h"

using zad::kErrNotOpen;

extern "C" {
uint16_t FhSqlErase(char*, uint8_t) { return kErrNotOpen; }
uint16_t FhSqlGetFileInfo(FCB*, uint32_t, uint32_t*) { return kErrNotOpen; }
uint16_t FhSqlSetEor(FCB*, uint8_t) { return kErrNotOpen; }
uint16_t FhSqlioSetRecords(FCB*, uint32_t) { return kErrNotOpen; }
}
