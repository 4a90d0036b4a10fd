// The invariant checker of an ISI index, for tests: walks the tree, the free
// chain and the list of deleted records and reports the first broken rule.
#pragma once
#include <cstdint>
#include <string>

#include "index/isi/isi_desc.h"

namespace zad {

// Asked for every DRN of the tree with the entry's key: true when it names a
// live data record that carries that key.
typedef bool (*IsiDrnProbe)(void* context, uint32_t drn, const uint8_t* key, uint16_t keyLength);

struct IsiCheckStats {
  uint32_t keys = 0;
  uint32_t treeSectors = 0;
  uint32_t freeSectors = 0;
  uint32_t ddrSectors = 0;
  uint32_t ddrEntries = 0;
  uint16_t rootLevel = 0;
};

// Empty when the index keeps every rule: keys in order (no equal keys when
// duplicates are refused), equal keys numbered upwards from 0 in order,
// RecordCount equal to the keys found, each child of a lower level than its
// parent, no sector reached twice, only the root empty, a free chain of
// marked sectors, DDR sectors of 1 to 126 listed slots below NextSeqDRN and
// none of them still keyed, every sector of the file accounted for, and
// every DRN accepted by the probe (when one is given). Otherwise the reason.
std::string IsiCheck(IsiDescriptor* d, IsiDrnProbe probe, void* context,
                     IsiCheckStats* stats = nullptr);

}  // namespace zad
