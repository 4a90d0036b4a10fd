// The test host's SQL layer for FILEPI and UNLOCK: records the call and
// answers the steered result.
#include "core/filepi.h"
#include "testing/test_host.h"

extern "C" {
uint32_t FhSqlFilepi(FCB*) {
  testhost::RecordSqlCall("FhSqlFilepi");
  return testhost::SqlResult();
}
uint32_t FhSqlUnFilepi(FCB*) {
  testhost::RecordSqlCall("FhSqlUnFilepi");
  return 0;
}
uint32_t FhSqlUnlockD(FCB*) {
  testhost::RecordSqlCall("FhSqlUnlockD");
  return testhost::SqlResult();
}
}
