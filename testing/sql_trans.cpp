// The test host's SQL layer for transactions: records the call and answers
// the steered result.
#include "core/trans.h"
#include "testing/test_host.h"

extern "C" {
uint32_t FhSqlTransAddFcb(FCB*) {
  testhost::RecordSqlCall("FhSqlTransAddFcb");
  return testhost::SqlResult();
}
}
