// The test host's SQL layer for file lists: every call is recorded and
// answers the result the test chose.
#include "index/filelist.h"
#include "testing/test_host.h"

extern "C" {
uint16_t FhSqlWriteF(FCB*, void*, uint32_t write) {
  return testhost::SqlCall16(write ? "FhSqlWriteF(write)" : "FhSqlWriteF(update)");
}
uint16_t FhSqlDelF(FCB*) { return testhost::SqlCall16("FhSqlDelF"); }
}
