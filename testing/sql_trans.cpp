// The test host's SQL layer for transactions: records the call and answers
// the steered result.
#include <string>

#include "core/trans.h"
#include "core/transaction.h"
#include "testing/test_host.h"

extern "C" {
uint32_t FhSqlTransAddFcb(FCB*) {
  testhost::RecordSqlCall("FhSqlTransAddFcb");
  return testhost::SqlResult();
}
}

extern "C" {
uint32_t FhSqlTransStart(FCB*) {
  testhost::RecordSqlCall("FhSqlTransStart");
  return testhost::SqlResult();
}
uint32_t FhSqlSaveTransaction(FCB*) {
  testhost::RecordSqlCall("FhSqlSaveTransaction");
  return testhost::SqlResult();
}
uint32_t FhSqlRestoreTransaction(FCB*, uint32_t level) {
  testhost::RecordSqlCall(("FhSqlRestoreTransaction " + std::to_string(level)).c_str());
  return 0;
}
uint32_t FhSqlCommitTransaction(FCB*) {
  testhost::RecordSqlCall("FhSqlCommitTransaction");
  return 0;
}
}
