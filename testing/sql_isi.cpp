// The test host's SQL file layer for ISI files: every call is recorded and
// answers the result the test chose. The opens mark the FCB SQL-routed.
#include "index/isi/isi_file.h"
#include "core/fcb.h"
#include "testing/test_host.h"

namespace {
constexpr auto Rec = testhost::SqlCall16;
constexpr auto Open = testhost::SqlOpen;
}  // namespace

extern "C" {
uint16_t FhSqlOpenI(FCB* f, char*, uint32_t) { return Open(f, "FhSqlOpenI"); }
uint16_t FhSqlPrepIEx(FCB* f, char*, char*, const char*, uint32_t, uint16_t) {
  return Open(f, "FhSqlPrepIEx");
}
uint16_t FhSqlCloseI(FCB*, uint32_t) { return Rec("FhSqlCloseI"); }
uint16_t FhSqlReadI(FCB*, void*, uint8_t, uint8_t, const uint8_t*, uint16_t) {
  return Rec("FhSqlReadI");
}
uint16_t FhSqlReadKS(FCB*, void*, uint8_t) { return Rec("FhSqlReadKS"); }
uint16_t FhSqlReadKP(FCB*, void*, uint8_t) { return Rec("FhSqlReadKP"); }
uint16_t FhSqlCountI(FCB*, const uint8_t*, uint16_t, const uint8_t*, uint16_t, uint32_t*) {
  return Rec("FhSqlCountI");
}
uint16_t FhSqlReadKeyI(FCB*, char**, uint16_t*) { return Rec("FhSqlReadKeyI"); }
uint16_t FhSqlWriteI(FCB*, void*, const uint8_t*, uint16_t) { return Rec("FhSqlWriteI"); }
uint16_t FhSqlInsertI(FCB*, const uint8_t*, uint16_t) { return Rec("FhSqlInsertI"); }
uint16_t FhSqlUpdateI(FCB*, void*) { return Rec("FhSqlUpdateI"); }
uint16_t FhSqlDeleteI(FCB*, const uint8_t*, uint16_t, uint32_t) { return Rec("FhSqlDeleteI"); }
}
