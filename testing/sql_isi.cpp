// The test host's SQL file layer for ISI files: every call is recorded and
// answers the result the test chose. The opens mark the FCB SQL-routed.
#include "index/isi/isi_file.h"
#include "core/fcb.h"
#include "testing/test_host.h"

namespace {
uint16_t Rec(const char* fn) {
  testhost::RecordSqlCall(fn);
  return static_cast<uint16_t>(testhost::SqlResult());
}
uint16_t Open(FCB* f, const char* fn) {
  uint16_t r = Rec(fn);
  if (r == 0) {
    f->mode |= kModeSql;
    f->descriptor = -1;  // open, but no descriptor of ours
  }
  return r;
}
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
