// The test host's SQL layer for ERASE and the file information statements:
// every call is recorded and answers the result the test chose.
#include "core/filename_ops.h"
#include "index/fileinfo.h"
#include "testing/test_host.h"

namespace {
constexpr auto Rec = testhost::SqlCall16;
}  // namespace

extern "C" {
uint16_t FhSqlErase(char*, uint8_t) { return Rec("FhSqlErase"); }
uint16_t FhSqlGetFileInfo(FCB*, uint32_t, uint32_t*) { return Rec("FhSqlGetFileInfo"); }
uint16_t FhSqlSetEor(FCB*, uint8_t) { return Rec("FhSqlSetEor"); }
uint16_t FhSqlioSetRecords(FCB*, uint32_t) { return Rec("FhSqlioSetRecords"); }
}
