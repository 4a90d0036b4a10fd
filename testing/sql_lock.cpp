// The test host's SQL layer for the lock statements: records the call and
// answers the steered result.
#include "core/lock.h"
#include "testing/test_host.h"

extern "C" {
uint32_t FhSqlUnLockFRIN(FCB*) {
  testhost::RecordSqlCall("FhSqlUnLockFRIN");
  return testhost::SqlResult();
}
uint32_t FhSqlUnLockIAS(FCB*) {
  testhost::RecordSqlCall("FhSqlUnLockIAS");
  return testhost::SqlResult();
}
}
