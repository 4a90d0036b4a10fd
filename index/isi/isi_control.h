// The control area of an ISI index (header, root, newest DDR sector) kept in
// step between the descriptor's copies and the file; single tree and DDR
// sectors read and written with the root and DDR sector served from those
// copies; the change-counter checks of processes that share the file; and
// sector allocation from the free chain or the end of the file.
//
// Results: 0, a small negative ISI error number -n (the operations report it
// as 0x4900 + n, with a detail in the host's error number), or the codes I27
// (a transfer failed inside a transaction) and I58 (a tree sector failed its
// check).
#pragma once
#include <cstdint>

#include "index/isi/isi_desc.h"

struct FCB;

namespace zad {

constexpr int32_t kIsiErrRead = -0x60, kIsiErrWrite = -0x61, kIsiErrDamaged = -0x37,
                  kIsiErrEof = -0x56, kIsiErrDdrCount = -0x65;
constexpr int32_t kIsiResultI15 = 0x4915, kIsiResultI27 = 0x4927, kIsiResultI58 = 0x4958;

// How a sector is translated for a file of the other byte order.
enum class IsiKind : uint8_t { Tree, Ddr, Free, Raw };

// Checks of ReadExtraSector.
constexpr int32_t kIsiExtraPlain = 0;   // no check, translated as a tree sector
constexpr int32_t kIsiExtraDdr = 1;     // DDR markers and count, translated as DDR
constexpr int32_t kIsiExtraTree = 2;    // tree verification
constexpr int32_t kIsiExtraFree = 3;    // no check, translated as a free sector

// AllocateSector results from 0xFFFFFF01 on are errors (-n as u32).
constexpr bool IsiAllocFailed(uint32_t r) { return r >= 0xFFFFFF01u; }

// Control area.
int32_t ReadControlSectorsForOpen(FCB* fcb, IsiDescriptor* d, uint32_t size, uint32_t* count);
int32_t ReadControlSectors(IsiDescriptor* d, uint32_t size, uint32_t* count);
int32_t ReadControlSectorsFor87(IsiDescriptor* d, uint32_t size, uint32_t* count);
int32_t WriteHeaderSector(IsiDescriptor* d);
int32_t WriteHeaderSectorFor87(IsiDescriptor* d);
int32_t IsamFlush(IsiDescriptor* d);

// After ReadControlSectorsForOpen: decides the file's byte order from
// I_Version (translating header, root and DDR copies for the other order),
// refuses an unknown operating-system type, checks the header
// (IsiCheckHeader) and only then takes the key geometry from it. 0; I15 when
// I_Version marks no index file; I20 for the operating-system type; -0x60 for
// a header the engine cannot work with.
int32_t IsiSettleHeader(IsiDescriptor* d);

// Change-counter checks, run under the index or statement lock.
int32_t IcheckOpen(IsiDescriptor* d, uint32_t size);
int32_t IcheckOpenIfBadHeader(FCB* fcb, IsiDescriptor* d, uint32_t size);
int32_t IcheckOpenForRead(IsiDescriptor* d);
int32_t IcheckOpenForReadIfBadHeader(FCB* fcb, IsiDescriptor* d);

// Single-sector reads (into the work buffer, a caller's buffer, the extra
// buffer or the DDR copy) and writes.
int32_t ReadTreeSector(IsiDescriptor* d, uint32_t lfa);
int32_t ReadSector(IsiDescriptor* d, uint32_t lfa);
int32_t ReadSectorTo(IsiDescriptor* d, uint32_t lfa, uint8_t* buffer);
// ReadSector for a search that only looks at the sector: *sector is the
// root copy or the cache's own bytes where those hold it (valid until the
// cache can next change, see IsiReadHeld), else the work buffer, read as
// ReadSector reads it. Results, checks and their logs are ReadSector's; a
// sector that fails them is left in the work buffer.
int32_t ReadSectorInPlace(IsiDescriptor* d, uint32_t lfa, const uint8_t** sector);
int32_t ReadExtraSector(IsiDescriptor* d, uint32_t lfa, int32_t mode);
int32_t ReadNewDDRSector(IsiDescriptor* d, uint32_t lfa);
int32_t WriteKeySector(IsiDescriptor* d, uint32_t lfa);
// WriteKeySector of a tree sector held in the caller's buffer.
int32_t WriteKeySectorFrom(IsiDescriptor* d, uint32_t lfa, const uint8_t* sector);
int32_t WriteSector(IsiDescriptor* d, uint32_t lfa);
int32_t WriteExtraSector(IsiDescriptor* d, uint32_t lfa);
// WriteExtraSector for a sector that is not a tree sector (a DDR sector
// moved along its chain, a free sector).
int32_t WriteExtraSectorAs(IsiDescriptor* d, uint32_t lfa, IsiKind kind);
int32_t WriteDDRSectorAt(IsiDescriptor* d, uint32_t lfa);
int32_t WriteRootSector(IsiDescriptor* d);
int32_t WriteDDRSector(IsiDescriptor* d);

// Free chain and allocation.
int32_t FreeIsiSector(IsiDescriptor* d, uint32_t lfa);
int32_t AllocateSectorBlock(IsiDescriptor* d);
uint32_t AllocateSector(IsiDescriptor* d);

}  // namespace zad
