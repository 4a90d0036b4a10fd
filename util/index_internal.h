// What the INDEX build shares with the ISI compaction: the level buffers,
// the level flush that ends a build and its write-failure report.
#pragma once
#include <cstdint>

namespace zad {

constexpr int32_t kRcOutWrite = -157;   // a write of the new index failed
constexpr int32_t kRcNullFile = -151;   // no record and no record length
constexpr int32_t kRcFlushFailed = -2;  // FlushLevelSector could not write
constexpr int kIndexLevels = 16;

// Writes "Unable to write segment of index file. Errno=<errno>", records the
// index file as the file whose write failed and gives kRcOutWrite.
int32_t IndexWriteFailure();
// Writes every level below the highest, then the highest as the root at
// 1024: 0 or kRcOutWrite. The output buffer still holds the root afterwards.
int32_t FlushIndexLevels();
// Gets the build ready for the first key: no level reached, no previous entry,
// no duplicates counted, the last LFA at the first DDR sector.
void ResetIndexLevels();

}  // namespace zad

extern "C" {
int32_t AllocIndexLevels(void);
int32_t FlushLevelSector(void);
}
