// The plain host's SQL layer for FILEPI and UNLOCK: it claims no file, so no
// FCB reaches it; an answer is still defined.
#include "core/errors.h"
#include "core/filepi.h"

extern "C" {
uint32_t FhSqlFilepi(FCB*) { return zad::kErrNotOpen; }
uint32_t FhSqlUnFilepi(FCB*) { return 0; }
uint32_t FhSqlUnlockD(FCB*) { return zad::kErrNotOpen; }
}
