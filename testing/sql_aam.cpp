// The test host's SQL file layer for AAM files: every call is recorded and
// answers the result the test chose. The opens mark the FCB SQL-routed.
#include "index/aam/aam.h"
#include "testing/test_host.h"

namespace {
constexpr auto Rec = testhost::SqlCall16;
constexpr auto Open = testhost::SqlOpen;
}  // namespace

extern "C" {
uint16_t FhSqlOpenA(FCB* f, char*, uint8_t, uint32_t) { return Open(f, "FhSqlOpenA"); }
uint16_t FhSqlPrepA(FCB* f, char*, char*, uint32_t) { return Open(f, "FhSqlPrepA"); }
uint16_t FhSqlCloseA(FCB*, uint32_t) { return Rec("FhSqlCloseA"); }
int32_t FhSqlReadA(FCB*, IoWord*, uint8_t, uint8_t, const char*, uint8_t empty) {
  return Rec(empty ? "FhSqlReadA(empty)" : "FhSqlReadA");
}
int32_t FhSqlReadKG(FCB*, IoWord*, uint8_t, uint8_t next) {
  return Rec(next ? "FhSqlReadKG(next)" : "FhSqlReadKG(prior)");
}
uint16_t FhSqlRepositA(FCB*, char*, const uint8_t*, uint32_t) { return Rec("FhSqlRepositA"); }
uint16_t FhSqlFpositA(FCB*, uint8_t*, uint32_t*) { return Rec("FhSqlFpositA"); }
uint16_t FhSqlWriteA(FCB*, IoWord*) { return Rec("FhSqlWriteA"); }
uint16_t FhSqlInsertA(FCB*) { return Rec("FhSqlInsertA"); }
uint16_t FhSqlUpdateA(FCB*, IoWord*) { return Rec("FhSqlUpdateA"); }
uint16_t FhSqlDeleteA(FCB*, uint8_t) { return Rec("FhSqlDeleteA"); }
}
