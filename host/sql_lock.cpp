// The plain host's SQL layer for the lock statements: it claims no file, so
// no FCB reaches it; an answer is still defined.
#include "core/errors.h"
#include "core/lock.h"

extern "C" {
uint32_t FhSqlUnLockFRIN(FCB*) { return zad::kErrNotOpen; }
uint32_t FhSqlUnLockIAS(FCB*) { return zad::kErrNotOpen; }
}
