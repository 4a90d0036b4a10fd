// The plain host's SQL layer for transactions: it claims no file, so no FCB
// reaches it; an answer is still defined.
#include "core/errors.h"
#include "core/trans.h"
#include "core/transaction.h"

extern "C" {
uint32_t FhSqlTransAddFcb(FCB*) { return zad::kErrNotOpen; }
}

extern "C" {
uint32_t FhSqlTransStart(FCB*) { return zad::kErrNotOpen; }
uint32_t FhSqlSaveTransaction(FCB*) { return zad::kErrNotOpen; }
uint32_t FhSqlRestoreTransaction(FCB*, uint32_t) { return 0; }
uint32_t FhSqlCommitTransaction(FCB*) { return 0; }
}
