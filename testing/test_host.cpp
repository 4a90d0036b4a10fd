// Test host implementation.
#include "testing/test_host.h"

#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "core/fcb.h"
#include "core/host.h"

namespace {
// Keeps the steering values and counters in file-wide variables: the testhost functions set or
// read them, and the host functions further down consult them when called. Memory requests are
// counted, refused on demand, filled with a chosen byte and summed up while live. SQL calls are
// logged by name and answered from one preset result.
uint64_t g_count = 0, g_failAt = 0, g_failFrom = 0, g_abortChecks = 0;
int64_t g_live = 0;
uint8_t g_fill = 0xA5, g_abort = 0;
std::string g_marker;
uint32_t g_sqlResult = 0;
std::vector<std::string> g_calls;
// Sizes of live blocks, kept in a header in front of each block.
constexpr size_t kHdr = 16;
}  // namespace

namespace testhost {
// Turns the relative n into an absolute call number: after 10 calls, n = 3 stores 13, so the third
// request from here fails.
void FailMallocAt(uint64_t n) { g_failAt = n ? g_count + n : 0; }
void FailMallocFrom(uint64_t n) { g_failFrom = n ? g_count + n : 0; }
uint64_t MallocCount() { return g_count; }
int64_t LiveBytes() { return g_live; }
void SetFillByte(uint8_t b) { g_fill = b; }
void SetAbort(uint8_t v) { g_abort = v; }
uint64_t AbortChecks() { return g_abortChecks; }
void SetSqlMarker(const std::string& m) { g_marker = m; }
std::vector<std::string>& SqlCalls() { return g_calls; }
void SetSqlResult(uint32_t r) { g_sqlResult = r; }
uint32_t SqlResult() { return g_sqlResult; }
void RecordSqlCall(const char* fn) { g_calls.emplace_back(fn); }
uint16_t SqlCall16(const char* fn) {
  RecordSqlCall(fn);
  return static_cast<uint16_t>(g_sqlResult);
}
uint16_t SqlOpen(FCB* f, const char* fn) {
  uint16_t r = SqlCall16(fn);
  if (r == 0) {
    f->mode |= kModeSql;
    f->descriptor = -1;  // open, but no descriptor of ours
  }
  return r;
}
// The totals g_count, g_live and g_abortChecks run on, so a test compares them before and after.
void Reset() {
  g_failAt = g_failFrom = 0;
  g_fill = 0xA5;
  g_abort = 0;
  g_marker.clear();
  g_calls.clear();
  g_sqlResult = 0;
}
}  // namespace testhost

extern "C" {
uint8_t gNoPrepOrOpenSqlIo = 0;

void* OsMalloc(uint32_t size) {
  ++g_count;
  // A refused request has already been counted, so the one set by FailMallocAt is passed once and
  // does not repeat.
  if ((g_failAt && g_count == g_failAt) || (g_failFrom && g_count >= g_failFrom)) return nullptr;
  auto* p = static_cast<uint8_t*>(malloc(size + kHdr));
  if (!p) return nullptr;
  memcpy(p, &size, sizeof size);
  memset(p + kHdr, g_fill, size);
  g_live += size;
  return p + kHdr;
}

void OsFree(void* q) {
  if (!q) return;
  // Works only for pointers from OsMalloc, whose size lies 16 bytes in front.
  auto* p = static_cast<uint8_t*>(q) - kHdr;
  uint32_t size;
  memcpy(&size, p, sizeof size);
  g_live -= size;
  free(p);
}

void RunSetupIoAbort(uint16_t) {}
uint8_t RunCheckIoAbort(uint16_t) {
  ++g_abortChecks;
  return g_abort;
}

char* FhSqlIoAddUseOpen(char* name) {
  testhost::RecordSqlCall("FhSqlIoAddUseOpen");
  return name;
}
char* FhSqlIoCheckFileName(char* name) {
  if (g_marker.empty() || name == nullptr) return nullptr;
  return strstr(name, g_marker.c_str());
}
}
