// The test host: a host whose memory, abort polling and SQL layer the tests
// steer, so that out-of-memory paths, aborts and SQL routing can be tested.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct FCB;

namespace testhost {

// The n-th OsMalloc from now (1 = the next one) returns null; 0 turns it off.
void FailMallocAt(uint64_t n);
// Every OsMalloc from the n-th on fails (0 turns it off).
void FailMallocFrom(uint64_t n);
uint64_t MallocCount();
// Bytes still allocated through OsMalloc.
int64_t LiveBytes();
// Fresh memory is filled with this byte (default 0xA5), never zero.
void SetFillByte(uint8_t b);

// RunCheckIoAbort answers this value.
void SetAbort(uint8_t v);
uint64_t AbortChecks();

// Names containing the marker are claimed by the SQL layer
// (FhSqlIoCheckFileName returns where the marker begins). Empty: none.
void SetSqlMarker(const std::string& marker);
// The FhSql* calls received, in order, by function name.
std::vector<std::string>& SqlCalls();
// The result every FhSql statement function returns.
void SetSqlResult(uint32_t r);
uint32_t SqlResult();
void RecordSqlCall(const char* fn);
// Records a statement call of the SQL layer and answers the chosen result.
uint16_t SqlCall16(const char* fn);
// The same for an open or prepare: success marks the FCB SQL-routed and open
// without a descriptor of the library's.
uint16_t SqlOpen(FCB* f, const char* fn);

// Restores every setting above.
void Reset();

}  // namespace testhost
