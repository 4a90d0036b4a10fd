// The plain host's SQL layer for transactions: it claims no file, so no FCB
// reaches it; an answer is still defined.
#include "core/errors.h"
#include "core/trans.h"

extern "C" {
uint32_t FhSqlTransAddFcb(FCB*) { return zad::kErrNotOpen; }
}
