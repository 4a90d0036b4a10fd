// The copy of an ISI descriptor in the FCB snapshots of a transaction: the
// position, the control-area copies and the work buffers, so that a restore
// to a savepoint brings the descriptor back to the index as it stood there;
// and what FILEPI and a failed commit ask of an ISI descriptor.
#include <cstring>

#include "core/fcb.h"
#include "core/filepi.h"
#include "core/trans.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_file.h"
#include "index/isi/isi_sector.h"

namespace zad {
namespace {

IsiDescriptor* DescOf(const FCB* f) { return static_cast<IsiDescriptor*>(f->context); }

uint32_t SnapSize(const FCB*) { return sizeof(IsiDescriptor); }

void SnapSave(const FCB* f, uint8_t* to) { memcpy(to, DescOf(f), sizeof(IsiDescriptor)); }

void SnapRestore(FCB* f, const uint8_t* from) {
  IsiDescriptor* d = DescOf(f);
  // What lives on independently of the levels: the open index file (a read
  // may have opened it again), its owned names, the cache and the transfer
  // in progress. Pointers into the descriptor's own buffers stay valid: the
  // copy goes back to the same place.
  const int32_t handle = d->handle;
  char* name = d->name;
  char* openDir = d->openDir;
  const uint16_t nameLen = d->nameLen, dirLen = d->dirLen;
  IsiCache* cache = d->cache;
  const uint32_t slots = d->cacheSlotsWanted;
  uint8_t* transfer = d->transfer;
  memcpy(static_cast<void*>(d), from, sizeof *d);
  d->handle = handle;
  d->name = name;
  d->openDir = openDir;
  d->nameLen = nameLen;
  d->dirLen = dirLen;
  d->cache = cache;
  d->cacheSlotsWanted = slots;
  d->transfer = transfer;
  // Sectors read or written above the level are gone from the file.
  IsiResetCache(d);
}

bool SnapFlush(FCB* f) {
  IsiDescriptor* d = DescOf(f);
  return IsiFlushCache(d) == 0 && (!(d->flags1 & kId1DirtyMask) || IsamFlush(d) == 0);
}

const TransContextOps kOps{SnapSize, SnapSave, SnapRestore, SnapFlush};

// Statements under FILEPI trust the control area they hold; the group's lock
// is the moment to read it again.
int32_t LockedCheck(FCB* f) { return DescOf(f) ? IcheckOpen(DescOf(f), kIsiControlSize) : 0; }

void ForgetControl(FCB* f) {
  if (IsiDescriptor* d = DescOf(f)) d->qSpinCntr = 0;
}

const IndexFileHooks kHooks{LockedCheck, ForgetControl};

}  // namespace

void IsiInstallTransOps() {
  TransSetContextOps(kKindIsi, &kOps);
  SetIndexFileHooks(kKindIsi, &kHooks);
}

}  // namespace zad
