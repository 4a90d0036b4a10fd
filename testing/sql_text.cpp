// The test host's SQL file layer for text files: every call is recorded and
// answers the result the test chose. The opens mark the FCB SQL-routed.
#include "core/text.h"
#include "testing/test_host.h"

namespace {
constexpr auto Rec = testhost::SqlCall16;
constexpr auto Open = testhost::SqlOpen;
}  // namespace

extern "C" {
uint16_t FhSqlOpenD(FCB* f, char*, uint32_t) { return Open(f, "FhSqlOpenD"); }
uint16_t FhSqlPrepD(FCB* f, char*, uint32_t) { return Open(f, "FhSqlPrepD"); }
uint16_t FhSqlReadD(FCB*, void*, uint8_t) { return Rec("FhSqlReadD"); }
uint16_t FhSqlWriteD(FCB*, void*, uint8_t writab) {
  return Rec(writab ? "FhSqlWriteD(1)" : "FhSqlWriteD(0)");
}
uint16_t FhSqlUpdateD(FCB*, void*, uint8_t) { return Rec("FhSqlUpdateD"); }
int32_t FhSqlDeleteD(FCB*, uint8_t, int64_t) { return Rec("FhSqlDeleteD"); }
int32_t FhSqlWeofD(FCB*, int64_t) { return Rec("FhSqlWeofD"); }
uint16_t FhSqlPositEofD(FCB*) { return Rec("FhSqlPositEofD"); }
int32_t FhSqlFpositD(FCB*, uint32_t, uint32_t, uint64_t*, uint64_t*) { return Rec("FhSqlFpositD"); }
int32_t FhSqlRepositD(FCB*, uint64_t, uint32_t) { return Rec("FhSqlRepositD"); }
uint16_t FhSqlFlushD(FCB*) { return Rec("FhSqlFlushD"); }
uint16_t FhSqlCloseD(FCB* f, uint32_t) {
  uint16_t r = Rec("FhSqlCloseD");
  if (r == 0) {
    f->descriptor = 0;
    f->mode = 0;
  }
  return r;
}
}
