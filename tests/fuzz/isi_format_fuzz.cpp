// Index files are outside input: this target feeds arbitrary bytes to the
// header and sector decoders, first as a buffer and then as an index file
// read through the control-area and sector calls, and walks what they accept.
// The first input byte chooses the descriptor's settings; the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/fcb.h"
#include "core/global.h"
#include "core/prologue.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_format.h"
#include "index/isi/isi_sector.h"

using namespace zad;

namespace {

uint32_t NoEvent(uint32_t) { return 0; }

void Start() {
  static GlobalFhData* g = nullptr;
  static UserData* u = nullptr;
  static int32_t err = 0;
  if (g) return;
  g = new GlobalFhData();
  u = new UserData();
  g->errCell = &err;
  g->eventCheck = NoEvent;
  FhStartup(53, g, u);
}

// Decodes the buffer as every sector kind and touches every field the
// decoders make available, within the bounds they promise.
uint32_t WalkSector(IsiDescriptor* d, uint8_t* s) {
  uint32_t sum = 0;
  XlatIsiTree(d, s);
  IsiTree t{s};
  if (IsiCheckTreeCount(s, d->cKeysPerSector) == 0) {
    for (uint32_t i = 0; i < t.Count(); ++i) {
      IsiEntry e = t.Entry(i, d->cbTotalKey);
      sum += e.Drn() + e.LessThan() + e.DupId() + e.RecLen();
      for (uint32_t k = 0; k < d->cbKey; ++k) sum += e.Key()[k];
    }
  }
  sum += t.Level() + t.LGmax();
  XlatIsiDDR(d, s);
  IsiDdr x{s};
  for (uint32_t i = 0; i < x.Count(); ++i) sum += x.Drn(i);
  XlatIsiFree(s);
  sum += IsiFree{s}.Link();
  return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Start();
  uint8_t cfg = data[0];
  ++data;
  --size;
  auto d = std::make_unique<IsiDescriptor>();
  memset(d.get(), 0, sizeof(IsiDescriptor));
  IsiBindBuffers(d.get());
  if (cfg & 0x01) d->flags2 |= kId2OtherOrder;
  if (cfg & 0x02) d->flags3 |= kId3Old87;
  if (cfg & 0x04) d->flags2 |= kId2BlockAlloc;
  if (cfg & 0x08) d->flags3 |= kId3Old87B;
  IsiSetTags(d.get(), (cfg & 0x10) != 0);
  IsiSetKeyGeometry(d.get(), static_cast<uint16_t>(cfg >> 5) * 22);  // 0..154

  // As a buffer.
  uint8_t buf[kIsiControlSize] = {};
  memcpy(buf, data, size < sizeof buf ? size : sizeof buf);
  IsiConvertFrom87(d.get(), buf, static_cast<uint32_t>(size < sizeof buf ? size : sizeof buf));
  IsiCheckHeader(d->header);
  uint8_t h87[kIsi87HeaderSize];
  IsiHeaderTo87(d->header, h87);
  memcpy(d->header, buf, kIsiHeaderSize);
  XlatIsiHeader(d.get(), d->header);
  volatile uint32_t sink = IsiHeader{d->header}.SegCount();
  for (size_t off = 0; off + kIsiSector <= sizeof buf; off += kIsiSector) {
    uint8_t s[kIsiSector];
    memcpy(s, buf + off, sizeof s);
    sink = sink + WalkSector(d.get(), s);
  }

  // As an index file.
  int fd = memfd_create("isi", 0);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    return 0;
  }
  memset(d->control, 0, sizeof d->control);
  d->handle = fd;
  d->flags3 &= static_cast<uint8_t>(~kId3Old87);
  FCB fcb{};
  fcb.mode = kModeShare;
  uint32_t count;
  if (ReadControlSectorsForOpen(&fcb, d.get(), kIsiControlSize, &count) == 0) {
    if (IsiVersionOrder(IsiHeader{d->header}.Version()) == IsiOrder::Other &&
        !(d->flags2 & kId2OtherOrder)) {
      d->flags2 |= kId2OtherOrder;
      XlatIsiHeader(d.get(), d->header);
      XlatIsiTree(d.get(), d->root);
      XlatIsiDDR(d.get(), d->ddr);
    }
    if (IsiCheckHeader(d->header) == 0) {
      IsiSetKeyGeometry(d.get(), IsiHeader{d->header}.KeyLength());
      IsiSetTags(d.get(), IsiHeader{d->header}.Flag2() & kIsiF2SectorMode);
      d->cacheSlotsWanted = cfg & 0x07;
      IsiStartupCache(d.get());
      // Down the leftmost path and along LGmax links, as far as they lead.
      uint32_t lfa = d->rootTag;
      for (int step = 0; step < 8 && lfa != 0; ++step) {
        if (ReadTreeSector(d.get(), lfa) != 0) break;
        IsiTree t{d->work};
        lfa = (step & 1) || t.Count() == 0 ? t.LGmax() : t.Entry(0, d->cbTotalKey).LessThan();
      }
      // Along the DDR chain.
      uint32_t ddr = IsiHeader{d->header}.DDRSector();
      for (int step = 0; step < 4 && ddr != kIsiNone; ++step) {
        if (ReadExtraSector(d.get(), ddr, kIsiExtraDdr) != 0) break;
        ddr = IsiDdr{d->extra}.Link();
      }
      for (int step = 0; step < 3; ++step)
        if (IsiAllocFailed(AllocateSector(d.get()))) break;
      FreeIsiSector(d.get(), d->rootTag);
      d->flags1 |= kId1DirtyMask;
      IsamFlush(d.get());
      IcheckOpenForRead(d.get());
      IsiShutdownCache(d.get());
    }
  }
  close(fd);
  return 0;
}
