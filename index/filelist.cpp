// File lists: WRITE, UPDATE and DELETE through a chain of ISI and AAM FCBs
// over one data file, with the check of the chain, the verification of the
// current record against the disk, the copying of the record between the
// FCBs and the undo of what one statement did when a later index fails.
//
// Every undo takes back exactly what this statement did: an entry is put back
// only when it was removed and removed only when it was added, so that a
// record never stands twice in key order and a unique index never refuses
// the undo.
#include "index/filelist.h"

#include <cerrno>
#include <cstring>

#include "core/fcb.h"
#include "core/host.h"
#include "core/lock.h"
#include "core/names.h"
#include "core/os.h"
#include "core/prologue.h"
#include "core/text.h"
#include "core/trans.h"
#include "index/aam/aam.h"
#include "index/aam/aam_engine.h"
#include "index/isi/isi_btree.h"
#include "index/isi/isi_control.h"
#include "index/isi/isi_file.h"
#include "remote/man_file.h"

using namespace zad;

namespace {

constexpr uint16_t kErrNoCurrent = 0x4940;  // I40
// More FCBs than this in one chain can only be a chain that runs in a circle.
constexpr uint32_t kMaxChain = 4096;

bool IsIsi(const FCB* f) { return FcbKind(f) == kKindIsi; }
bool IsAam(const FCB* f) { return FcbKind(f) == kKindAam; }
bool Fixed(const FCB* f) { return (f->flagsB & kFbFixed) != 0; }
IsiDescriptor* Isi(FCB* f) { return static_cast<IsiDescriptor*>(f->context); }
AamDescriptor* Aam(FCB* f) { return static_cast<AamDescriptor*>(f->context); }

void ClearBits(uint8_t* flags, uint8_t bits) { *flags = static_cast<uint8_t>(*flags & ~bits); }

// Record size with its end-of-record mark, and the record length of the
// header without it.
uint32_t RecordSize(FCB* f) {
  if (IsIsi(f)) return Isi(f)->cbTxtOpSize;
  return static_cast<uint32_t>(Aam(f)->header.recordLen) + f->eorLen;
}
uint32_t HeaderRecordLen(FCB* f) {
  if (IsIsi(f)) return IsiHeader{Isi(f)->header}.TxtRecLen();
  return Aam(f)->header.recordLen;
}

// The ISI data record number of a data position: the record number in
// sector mode, the byte position in byte mode.
uint32_t DrnOf(FCB* f, uint64_t pos) {
  IsiDescriptor* d = Isi(f);
  return static_cast<uint32_t>(IsiSectorMode(d) ? pos / d->cbTxtOpSize : pos);
}

// Offset of the first end-of-record mark in rec[0, n): for a two-byte mark
// the second byte must follow within n, except when the first byte is the
// last one held (nothing behind it was read). n when there is none.
uint32_t MarkOffset(const FCB* f, const uint8_t* rec, uint32_t n) {
  if (f->eorLen == 0) return n;
  for (uint32_t i = 0; i < n; ++i) {
    if (rec[i] != f->eorBytes[0]) continue;
    if (f->eorLen < 2 || i + 1 == n || rec[i + 1] == f->eorBytes[1]) return i;
  }
  return n;
}

// Bytes of the record at rec (n held) with its mark: up to and including the
// mark, never past what is held; all held bytes when no mark is there.
uint32_t RecordBytes(const FCB* f, const uint8_t* rec, uint32_t n) {
  uint32_t i = MarkOffset(f, rec, n);
  if (i == n) return n;
  uint32_t end = i + 1;
  if (f->eorLen >= 2 && end < n && rec[end] == f->eorBytes[1]) ++end;
  return end;
}

// Bytes of an FCB's buffer that hold the block.
uint32_t HeldBytes(const FCB* f) {
  uint32_t room = BufferRoom(f);
  uint32_t n = f->validLen ? f->validLen : f->blockLen;
  return n < room ? n : room;
}

// The buffer holds what is on disk at the block base.
void BufferInStep(FCB* f, uint32_t held) {
  f->validLen = static_cast<uint16_t>(held);
  f->firstDirty = 65535;
  f->dirtyEnd = 0;
  f->bufferOffset = 0;
  ClearBits(&f->flagsB, kFbDirty);
  f->flagsB |= kFbBufferValid;
}

// Size of the record in the FCB's buffer as an index entry records it.
uint32_t EntrySize(FCB* f) {
  if (Fixed(f)) return RecordSize(f);
  uint32_t n = RecordBytes(f, f->recordData, HeldBytes(f));
  uint32_t size = RecordSize(f);
  return n < size ? n : size;
}

// Record length of the FCB from its buffer: the bytes before the mark for
// variable-length records, the header's record length for fixed ones.
void SetRecordLen(FCB* f) {
  if (Fixed(f)) f->recordLen = static_cast<uint16_t>(HeaderRecordLen(f));
  else FindEorInBuffer(f);
}

ListSavedRecord* Saved(FCB* f) { return static_cast<ListSavedRecord*>(f->savedSeqBuf); }

// ---------------------------------------------------------------------------
// What one statement did to one FCB's index, so that its undo takes back
// exactly that.

struct ListWork {
  FCB* f;
  uint32_t drn;        // ISI: the record's number in this index
  uint32_t oldSize;    // entry size of the record before the statement
  uint16_t oldKeyLen, newKeyLen;
  uint8_t oldSelected; // ISI: the old record passed the selection criteria
  uint8_t oldRemoved;  // ISI: the old entry was deleted; AAM: old-only hash bits cleared
  uint8_t newAdded;    // ISI: the new entry was inserted; AAM: new-only hash bits set
  uint8_t touched;     // the statement set out to change this index
  uint8_t oldKey[kIsiMaxKey];
  uint8_t newKey[kIsiMaxKey];
};

class Work {
 public:
  ~Work() { OsFree(w_); }
  uint16_t Init(FCB* p) {
    n_ = 0;
    for (FCB* f = p; f; f = f->next) ++n_;
    w_ = static_cast<ListWork*>(OsMalloc(static_cast<uint32_t>(n_ * sizeof(ListWork))));
    if (w_ == nullptr) return kErrNoMemory;
    memset(static_cast<void*>(w_), 0, n_ * sizeof(ListWork));
    uint32_t i = 0;
    for (FCB* f = p; f; f = f->next) w_[i++].f = f;
    return 0;
  }
  uint32_t size() const { return n_; }
  ListWork& operator[](uint32_t i) { return w_[i]; }

 private:
  ListWork* w_ = nullptr;
  uint32_t n_ = 0;
};

// ---------------------------------------------------------------------------
// Chain check.

// Chains whose FCBs were found to hold no index file twice, by primary: the
// pairwise test runs again whenever the chain differs from the one checked,
// and whenever an FCB of it was opened again (which clears its bit).
struct CheckedChain {
  FCB* primary = nullptr;
  uint32_t count = 0;
  FCB** members = nullptr;
};
constexpr int kCheckedChains = 16;
CheckedChain gChecked[kCheckedChains];
int gCheckedNext = 0;

CheckedChain* FindChecked(FCB* p) {
  for (CheckedChain& c : gChecked)
    if (c.primary == p) return &c;
  return nullptr;
}

bool SameChain(const CheckedChain* c, FCB* p, uint32_t count) {
  if (c == nullptr || c->count != count) return false;
  uint32_t i = 0;
  for (FCB* f = p; f; f = f->next, ++i)
    if (c->members[i] != f) return false;
  return true;
}

void RememberChain(FCB* p, uint32_t count) {
  CheckedChain* c = FindChecked(p);
  if (c == nullptr) {
    c = &gChecked[gCheckedNext];
    gCheckedNext = (gCheckedNext + 1) % kCheckedChains;
  }
  OsFree(c->members);
  c->primary = nullptr;
  c->count = 0;
  c->members = static_cast<FCB**>(OsMalloc(static_cast<uint32_t>(count * sizeof(FCB*))));
  if (c->members == nullptr) return;  // checked again next time
  uint32_t i = 0;
  for (FCB* f = p; f; f = f->next) c->members[i++] = f;
  c->primary = p;
  c->count = count;
}

uint16_t Fail(FCB* f, uint16_t code) {
  pGlobalU->lastErrFcb = f;
  return code;
}
uint16_t ListErr(FCB* f, int32_t detail, uint16_t code = kErrFileList) {
  SetErrCell(detail);
  return Fail(f, code);
}

// Byte-mode ISI data files address records by 32-bit byte positions.
bool PassesFourGb(FCB* isi, uint32_t recordSize) {
  IsiDescriptor* d = Isi(isi);
  if (IsiSectorMode(d)) return false;
  return static_cast<uint64_t>(recordSize) + IsiHeader{d->header}.NextSeqDRN() > 0xFFFFFFFFull;
}

uint16_t ValidateFileList(FCB* p, bool forUpdate, bool forWrite) {
  UserData* u = pGlobalU;
  if (p->mode & kModeRead) return Fail(p, kErrReadOnly);
  if (!IsIsi(p) && !IsAam(p)) return ListErr(p, kListDetNoKey);
  uint32_t size = p->compareCap;
  if (BufferRoom(p) > size) size = BufferRoom(p);
  const bool variable = !Fixed(p);
  const uint32_t recSize = RecordSize(p);
  if (IsIsi(p)) {
    IsiDescriptor* d = Isi(p);
    IsiHeader h{d->header};
    if (h.SegLength(0) == 0) return ListErr(p, kListDetNoKey);
    if (forUpdate && d->header[103] == 0xFF) return ListErr(p, kListDetNoUpdate);
    if (forWrite && PassesFourGb(p, recSize)) return ListErr(p, kListDetTooBig, kErrIsiTooBig);
  }
  uint32_t count = 1;
  bool allChecked = (p->flagsD & kFdListVerified) != 0;
  for (FCB* m = p->next; m; m = m->next) {
    u->lastErrFcb = m;
    if (++count > kMaxChain) return ListErr(m, kListDetTwice);
    if (m->descriptor == 0 || m->context == nullptr) return Fail(m, kErrNotOpen);
    if (m->mode & kModeRead) return Fail(m, kErrReadOnly);
    if (!IsIsi(m) && !IsAam(m)) return ListErr(m, kListDetNoKey);
    if (variable) {
      if (Fixed(m)) return ListErr(m, kListDetNotFixed);
      if (HeaderRecordLen(m) < HeaderRecordLen(p)) return ListErr(m, kListDetShortRecord);
      if (IsIsi(m) && PassesFourGb(m, recSize)) return ListErr(m, kListDetTooBig, kErrIsiTooBig);
    } else {
      if (!Fixed(m)) return ListErr(m, kListDetNotVariable);
      if (RecordSize(m) != recSize) return ListErr(m, kListDetBlockLen);
    }
    if (UnixCheckFileByInode(m->descriptor, p->descriptor) != 0)
      return ListErr(m, kListDetOtherData);
    if (BufferRoom(m) > size) size = BufferRoom(m);
    if (IsIsi(m)) {
      IsiDescriptor* d = Isi(m);
      ClearBits(&m->flagsD, kFdKeyInserted | kFdRecWritten);
      if (IsiHeader{d->header}.SegLength(0) == 0) return ListErr(m, kListDetNoKey);
      if (forUpdate && d->header[103] == 0xFF) return ListErr(m, kListDetNoUpdate);
    }
    if ((m->flagsG & kFgOld87) != (p->flagsG & kFgOld87)) return ListErr(m, kListDet87);
    if (!(m->flagsD & kFdListVerified)) allChecked = false;
  }
  if (!allChecked || !SameChain(FindChecked(p), p, count)) {
    for (FCB* a = p; a; a = a->next)
      for (FCB* b = a->next; b; b = b->next)
        if (a == b || ChkIsiOrAamDirect(a, b) == 0) return ListErr(b, kListDetTwice);
    for (FCB* a = p; a; a = a->next) a->flagsD |= kFdListVerified;
    RememberChain(p, count);
  }
  if (p->compareCap < size) {
    OsFree(p->compareBuf);
    p->compareBuf = static_cast<uint8_t*>(OsMalloc(size));
    p->compareCap = p->compareBuf ? size : 0;
    p->compareLen = 0;
    if (p->compareBuf == nullptr) return Fail(p, kErrNoMemory);
  }
  u->lastErrFcb = nullptr;
  return 0;
}

// ---------------------------------------------------------------------------
// The current record.

// Compares the record that src holds with the disk; the bytes read are left
// in the primary's compare buffer and *length is the record's length there.
uint16_t VerifyListRecord(FCB* src, FCB* p, int mode, uint32_t* length) {
  SetErrCell(0);
  const uint8_t* image = src->recordData;
  uint64_t pos = src->blockBase;
  uint32_t held = HeldBytes(src);
  ListSavedRecord* s = Saved(src);
  const bool useSaved = (src->flagsG & kFgSavedBuf) && s && s->blockBase != src->blockBase;
  if (useSaved) {
    image = s->copy;
    pos = s->blockBase;
    held = s->length;
  }
  if (pos >= src->endOfFile) return ListErr(src, kListDetBeyondEof, kErrListRecord);
  uint32_t want = src->blockLen;
  if (want > BufferRoom(src)) want = BufferRoom(src);
  if (want > p->compareCap) want = p->compareCap;
  TextForgetPos(src);
  if (TransLseek(src->descriptor, static_cast<int64_t>(pos), SEEK_SET) < 0) {
    pGlobalU->lastErrFcb = src;
    return TextIoFail();
  }
  int32_t got = TransRead(src->descriptor, p->compareBuf, want);
  if (got < 0 || (got == 0 && pos < src->endOfFile)) {
    pGlobalU->lastErrFcb = src;
    if (got == 0) errno = EIO;
    return TextIoFail();
  }
  const uint32_t read = static_cast<uint32_t>(got);
  uint32_t len = Fixed(src) ? (src->blockLen < read ? src->blockLen : read)
                            : RecordBytes(src, p->compareBuf, read);
  *length = len;
  p->compareLen = len;
  if (len <= held && memcmp(image, p->compareBuf, len) == 0) {
    if (useSaved) {
      src->blockBase = s->blockBase;
      src->recordStart = s->recordStart;
      uint32_t n = read < BufferRoom(src) ? read : BufferRoom(src);
      memcpy(src->recordData, p->compareBuf, n);
      BufferInStep(src, n);
      ClearBits(&src->flagsG, kFgSavedBuf);
    }
    return 0;
  }
  int32_t detail = kListDetChanged;
  if (mode & 1) {
    bool allNul = true;
    for (uint32_t i = 0; i < read && allNul; ++i) allNul = p->compareBuf[i] == 0;
    if (allNul) detail = kListDetDeleted;
  }
  return ListErr(src, detail, kErrListRecord);
}

// Copies the old image in the compare buffer into the FCB's record buffer at
// pos.
void TakeCompareImage(FCB* f, FCB* p, uint32_t read) {
  uint32_t n = read < BufferRoom(f) ? read : BufferRoom(f);
  memcpy(f->recordData, p->compareBuf, n);
  BufferInStep(f, n);
}

// The record the list works on: the one the primary, or its last-read member,
// holds, verified against the disk, in the primary's buffer. *length: its
// length with the mark.
uint16_t FetchListRecord(FCB* p, int mode, uint32_t* length) {
  FCB* m = p->lastReadMember;
  FCB* src = m ? m : p;
  if (!(src->flagsC & kFcCurrent)) return Fail(src, kErrNoCurrent);
  if (uint16_t r = VerifyListRecord(src, p, mode, length)) return r;
  const uint64_t pos = src->blockBase;
  if (IsAam(p)) {
    // The record goes to the start of the descriptor's record buffer, bounded
    // by it, whatever window a read left there.
    AamDescriptor* d = Aam(p);
    if (uint16_t e = CHKPEND(p)) return e;
    p->recordLen = d->header.recordLen;
    p->blockLen = static_cast<uint16_t>(RecordSize(p));
    p->blockBase = p->targetPos = pos;
    d->dataPos = pos;
    d->slotScan = nullptr;
    p->recordData = d->recordBuf;
    TakeCompareImage(p, p, Fixed(p) ? p->blockLen : *length);
    SetRecordLen(p);
    p->flagsC |= kFcCurrent;
    return 0;
  }
  IsiDescriptor* d = Isi(p);
  if (m != nullptr || !Fixed(p)) {
    p->blockBase = p->targetPos = pos;
    p->blockLen = d->cbTxtOpSize;
    TakeCompareImage(p, p, Fixed(p) ? p->blockLen : *length);
    SetRecordLen(p);
  }
  d->Prev.qDataRecordNo = DrnOf(p, pos);
  d->Prev.cRecordLength = static_cast<uint16_t>(Fixed(p) ? d->cbTxtOpSize : *length);
  if (m != nullptr) FetchIsiKeyFromBuf(p, d);
  p->flagsC |= kFcCurrent;
  return 0;
}

// A member takes the primary's record: its positions and, for an ISI member,
// its bytes. An AAM member's hashes are taken from the primary's buffer, so
// its own buffer keeps the slot its search stands in.
uint16_t SyncListMember(FCB* m, FCB* p) {
  const uint64_t pos = p->blockBase;
  if (IsAam(m)) {
    m->blockBase = m->targetPos = pos;
    ClearBits(&m->flagsC, kFcNoStatement);
    ClearBits(&m->flagsG, kFgSavedBuf);
    return 0;
  }
  if (uint16_t e = CHKPEND(m)) return e;
  m->blockBase = m->targetPos = pos;
  m->blockLen = Isi(m)->cbTxtOpSize;
  if (!Fixed(p) && p->blockLen < m->blockLen) {
    if (uint16_t r = ReadUSector(m)) return r;
  } else {
    uint32_t n = HeldBytes(p);
    if (n > p->blockLen) n = p->blockLen;
    if (n > BufferRoom(m)) n = BufferRoom(m);
    memcpy(m->recordData, p->recordData, n);
    BufferInStep(m, n);
  }
  SetRecordLen(m);
  ClearBits(&m->flagsC, kFcNoStatement);
  ClearBits(&m->flagsG, kFgSavedBuf);
  return 0;
}

// ---------------------------------------------------------------------------
// Index entries of one FCB.

// Sets the per-user last record to (owner, pos, size) for an insert of f's
// own entry (the record is read from the owner's buffer, or from the file),
// with f's record-locking mode off (the primary's lock guards the list); both
// come back when the insert is done.
class InsertContext {
 public:
  InsertContext(FCB* f, FCB* owner, uint64_t pos, uint32_t size) : f_(f), u_(pGlobalU) {
    inode_ = u_->lastRecInode;
    fcb_ = u_->lastRecFcb;
    pos_ = u_->lastRecPos;
    len_ = u_->lastRecLen;
    g_ = f->flagsG;
    u_->lastRecInode = f->inode;
    u_->lastRecFcb = owner;
    u_->lastRecPos = pos;
    u_->lastRecLen = size;
    ClearBits(&f->flagsG, kFgRecLockMode);
  }
  ~InsertContext() {
    u_->lastRecInode = inode_;
    u_->lastRecFcb = fcb_;
    u_->lastRecPos = pos_;
    u_->lastRecLen = len_;
    f_->flagsG = static_cast<uint8_t>((f_->flagsG & ~kFgRecLockMode) | (g_ & kFgRecLockMode));
  }

 private:
  FCB* f_;
  UserData* u_;
  uint32_t inode_;
  FCB* fcb_;
  uint64_t pos_;
  uint32_t len_;
  uint8_t g_;
};

// Inserts the ISI entry of the record at pos (read from disk) into f.
// *added: the entry went in.
uint16_t InsertIsiEntry(FCB* f, uint64_t pos, uint32_t size, uint8_t* added) {
  ClearBits(&f->flagsD, kFdKeyInserted);
  uint16_t r;
  {
    InsertContext ctx(f, f, pos, size);
    r = FhBasicInsertI(f, nullptr, 0, 1);
  }
  *added = (f->flagsD & kFdKeyInserted) ? 1 : 0;
  return r;
}

// Deletes the ISI entry with this key and record number; the record's slot
// is not given back. -0x59 when it is not there.
int32_t DeleteIsiEntry(FCB* f, const uint8_t* key, uint16_t keyLen, uint32_t drn) {
  IsiDescriptor* d = Isi(f);
  memcpy(d->Prev.key, key, keyLen);
  d->cbKey = keyLen;
  d->Prev.qDataRecordNo = drn;
  ClearBits(&d->flags1, kId1FreeRecord);
  return Idelete_ByKeyAndPosition(f, d);
}

// The AAM current record that an index change moves to the list's record;
// an active search of the FCB gets its own back afterwards.
class KeepCurrent {
 public:
  explicit KeepCurrent(FCB* f) : d_(IsAam(f) ? Aam(f) : nullptr) {
    if (d_) {
      base_ = d_->baseSector;
      byte_ = d_->curByte;
      mask_ = d_->curMask;
    }
  }
  ~KeepCurrent() {
    if (d_) {
      d_->baseSector = base_;
      d_->curByte = byte_;
      d_->curMask = mask_;
    }
  }

 private:
  AamDescriptor* d_;
  uint64_t base_ = 0;
  uint16_t byte_ = 0;
  uint8_t mask_ = 0;
};

// 1 when f's index holds the entry with this key and record number, 0 when
// not, a negative engine result when the index cannot be read.
int32_t IsiEntryThere(FCB* f, const uint8_t* key, uint16_t keyLen, uint32_t drn) {
  IsiDescriptor* d = Isi(f);
  int32_t r = IcheckOpenIfBadHeader(f, d, kIsiControlSize);
  if (r != 0) return r;
  memcpy(d->Prev.key, key, keyLen);
  d->cbKey = keyLen;
  d->Prev.qDataRecordNo = drn;
  ClearBits(&d->flags2, kId2NextReady);
  r = IsamReadByKeyAndPosition(d);
  if (r == kIsiNoEntry) return 0;
  if (r != 0) return r;
  if (SecCount(d->work) == 0 || (d->flags2 & kId2NextReady) ||
      scomp(EntKey(d->curEntry), key, keyLen) != 0 || EntDrn(d->curEntry) != drn)
    return 0;
  return 1;
}

// An undo makes the index hold, or not hold, the entry whatever part of the
// failed step reached it: an entry is removed only when it is there and
// inserted only when it is missing.
void EnsureIsiAbsent(FCB* f, const uint8_t* key, uint16_t keyLen, uint32_t drn) {
  if (IsiEntryThere(f, key, keyLen, drn) == 1) DeleteIsiEntry(f, key, keyLen, drn);
}
void EnsureIsiPresent(FCB* f, const uint8_t* key, uint16_t keyLen, uint32_t drn, uint64_t pos,
                      uint32_t size) {
  if (IsiEntryThere(f, key, keyLen, drn) != 0) return;
  uint8_t added = 0;
  InsertIsiEntry(f, pos, size, &added);
}

// Hashes of the record in the primary's buffer into the mask bit of f's
// signature, for the record at pos.
void AamHashes(FCB* f, FCB* p, uint64_t pos, uint8_t mask) {
  AamDescriptor* d = Aam(f);
  aam::SetCurrentRecord(d, pos / RecordSize(f));
  aam::HashRecordKeys(d->header, aam::HashCtxOf(f), !Fixed(f), p->recordData, HeldBytes(p), mask,
                      d->signature);
}

// Takes back the hashes and the record map bit of a fixed-length AAM record
// whose image is in the primary's buffer.
void RemoveAamRecord(FCB* f, FCB* p, uint64_t pos) {
  if (!Fixed(f)) return;  // a variable slot's bits stand for other records too
  KeepCurrent keep(f);
  AamHashes(f, p, pos, aam::kSigOld);
  aam::DelKeys(Aam(f), aam::kSigOld, aam::kSigOld, false);
}

// Deletes the data record at pos whose size is size: a variable-length
// record over its own bytes only, so the records behind it stay.
uint16_t DeleteData(FCB* p, uint64_t pos, uint32_t size) {
  const uint16_t keep = p->blockLen;
  p->targetPos = pos;
  if (!Fixed(p) && size != 0 && size < keep) p->blockLen = static_cast<uint16_t>(size);
  uint16_t r = DelText(p);
  p->blockLen = keep;
  ClearBits(&p->flagsC, kFcCurrent);
  return r;
}

// The primary's part of a write that is being taken back: its entry (when
// it went in) and its data record (when it was written), whose slot goes
// back to the list of deleted records of an ISI primary that reuses slots.
void UndoPrimaryWrite(FCB* p, bool keyIn, bool written, uint64_t pos, uint32_t size) {
  if (IsIsi(p)) {
    IsiDescriptor* d = Isi(p);
    const uint32_t drn = d->Prev.qDataRecordNo;
    if (keyIn) {
      uint8_t key[kIsiMaxKey];
      const uint16_t len = d->cbKey;
      memcpy(key, d->Prev.key, len);
      EnsureIsiAbsent(p, key, len, drn);
    }
    if (written) {
      DeleteData(p, pos, size);
      ClearBits(&p->flagsD, kFdRecWritten);
      if (!(d->flags2 & kId2Append) && CheckDRN(d, drn, 0) == 0) {
        d->Prev.qDataRecordNo = drn;
        DeallocateDRN(d);
        if ((p->flagsG & kFgInTrans) || ShareOutsideFilepi(p)) IsamFlush(d);
      }
    }
  } else if (written) {
    RemoveAamRecord(p, p, pos);
    DeleteData(p, pos, size);
    ClearBits(&p->flagsD, kFdRecWritten);
  }
  ClearBits(&p->flagsC, kFcCurrent);
}

// ---------------------------------------------------------------------------
// UPDATE.

// The old state of every FCB before the rewrite: the record in each buffer,
// the ISI keys and their selection, the old hashes of AAM files.
uint16_t SaveListKeys(FCB* p, Work& w, uint32_t* oldLen) {
  if (uint16_t r = FetchListRecord(p, 0, oldLen)) return r;
  p->compareLen = *oldLen;
  const uint64_t pos = p->blockBase;
  for (uint32_t i = 0; i < w.size(); ++i) {
    ListWork& x = w[i];
    FCB* f = x.f;
    if (i > 0) {
      if (uint16_t r = SyncListMember(f, p)) {
        pGlobalU->lastErrFcb = f;
        return r;
      }
    }
    x.oldSize = EntrySize(IsAam(f) ? p : f);
    if (IsIsi(f)) {
      IsiDescriptor* d = Isi(f);
      x.drn = DrnOf(f, pos);
      d->Prev.qDataRecordNo = x.drn;
      d->Prev.cRecordLength = static_cast<uint16_t>(x.oldSize);
      FetchIsiKeyFromBuf(f, d);
      x.oldKeyLen = d->cbKey;
      memcpy(x.oldKey, d->Prev.key, d->cbKey);
      x.oldSelected = FhSelectRecordI(f) ? 1 : 0;
    } else {
      AamDescriptor* d = Aam(f);
      // Only the query bit stays; a variable slot keeps the bits of other
      // records, so its new record's hashes are all set again.
      for (int h = 0; h < 256; ++h) d->signature[h] &= aam::kSigQuery;
      if (Fixed(f)) {
        KeepCurrent keep(f);
        AamHashes(f, p, pos, aam::kSigOld);
      }
    }
  }
  return 0;
}

// Brings the new record's entries into one FCB's index. The old entry of an
// ISI index whose key did not change and whose header has no selection
// criteria stays untouched; an AAM index changes only the bits that differ.
uint16_t ReindexOne(ListWork& x, FCB* p, uint64_t pos, uint32_t newSize) {
  FCB* f = x.f;
  if (IsIsi(f)) {
    IsiDescriptor* d = Isi(f);
    FetchIsiKeyFromBuf(f, d);
    x.newKeyLen = d->cbKey;
    memcpy(x.newKey, d->Prev.key, d->cbKey);
    const bool changed =
        x.newKeyLen != x.oldKeyLen || memcmp(x.newKey, x.oldKey, x.oldKeyLen) != 0;
    if (!changed && IsiHeader{d->header}.CritPos(0) == 0) return 0;
    x.touched = 1;
    if (x.oldSelected) {
      int32_t r = DeleteIsiEntry(f, x.oldKey, x.oldKeyLen, x.drn);
      if (r != 0) return EngineErr(r);
      x.oldRemoved = 1;
    }
    return InsertIsiEntry(f, pos, newSize, &x.newAdded);
  }
  AamDescriptor* d = Aam(f);
  KeepCurrent keep(f);
  AamHashes(f, p, pos, aam::kSigNew);
  x.touched = 1;
  x.newAdded = 1;
  if (uint16_t r = aam::AddKeys(d, aam::kSigOld | aam::kSigNew, aam::kSigNew)) return r;
  if (Fixed(f)) {
    aam::DelKeys(d, aam::kSigOld | aam::kSigNew, aam::kSigOld, true);
    x.oldRemoved = 1;
  }
  return 0;
}

// Puts back what ReindexOne did and the old record (the primary writes the
// old image back; a member takes it from the primary again).
void RestoreListIndex(ListWork& x, FCB* p, uint64_t pos, bool primary) {
  FCB* f = x.f;
  const bool sameKey =
      x.newKeyLen == x.oldKeyLen && memcmp(x.newKey, x.oldKey, x.oldKeyLen) == 0;
  if (IsIsi(f) && x.touched && !sameKey) EnsureIsiAbsent(f, x.newKey, x.newKeyLen, x.drn);
  if (IsAam(f) && Fixed(f)) {
    AamDescriptor* d = Aam(f);
    KeepCurrent keep(f);
    aam::SetCurrentRecord(d, pos / RecordSize(f));
    if (x.newAdded) aam::DelKeys(d, aam::kSigOld | aam::kSigNew, aam::kSigNew, true);
    if (x.oldRemoved) aam::AddKeys(d, aam::kSigOld | aam::kSigNew, aam::kSigOld);
    x.newAdded = x.oldRemoved = 0;
  }
  if (primary) {
    p->blockBase = p->targetPos = pos;
    uint32_t n = Fixed(p) ? p->blockLen : p->compareLen;
    TakeCompareImage(p, p, n);
    p->firstDirty = 0;
    p->dirtyEnd = static_cast<uint16_t>(n);
    BufferWrite(p, 0);
    SetRecordLen(p);
  } else {
    f->flagsC |= kFcNoStatement;
    SyncListMember(f, p);
  }
  if (IsIsi(f) && x.touched) {
    if (x.oldSelected) EnsureIsiPresent(f, x.oldKey, x.oldKeyLen, x.drn, pos, x.oldSize);
    else EnsureIsiAbsent(f, x.oldKey, x.oldKeyLen, x.drn);
  }
  x.touched = x.newAdded = x.oldRemoved = 0;
}

uint16_t UpdateListRecord(FCB* p, void* list) {
  Work w;
  if (uint16_t r = w.Init(p)) return Fail(p, r);
  uint32_t oldLen = 0;
  if (uint16_t r = SaveListKeys(p, w, &oldLen)) return r;
  const uint64_t pos = p->blockBase;
  // The rewrite stays within the old record.
  if (IsIsi(p)) {
    if (!Fixed(p)) p->recordLen = static_cast<uint16_t>(MarkOffset(p, p->recordData, oldLen));
  } else {
    p->recordLen = Aam(p)->header.recordLen;
  }
  p->targetPos = p->curPos = pos;
  ClearBits(&p->flagsB, kFbWriting);
  p->flagsE |= kFeUpdateNoEnd;
  const bool stopAtEnd = IsAam(p) && !Fixed(p);
  if (stopAtEnd) p->flagsF |= kFfUpdateStopsAtEnd;
  uint16_t r = IsIsi(p) ? Text_UPD_X(p, list, 1) : Text_UPD_X_Ex(p, list, 1, 1);
  ClearBits(&p->flagsF, kFfUpdateStopsAtEnd);
  ClearBits(&p->flagsE, kFeUpdateNoEnd);
  p->blockBase = pos;
  const uint32_t newSize = EntrySize(p);
  if (r == 0) r = ReindexOne(w[0], p, pos, newSize);
  if (r != 0) {
    const int32_t hostErr = GetErrCell();
    RestoreListIndex(w[0], p, pos, true);
    pGlobalU->lastErrFcb = p;
    SetErrCell(hostErr);
    return r;
  }
  for (uint32_t i = 1; i < w.size(); ++i) {
    FCB* m = w[i].f;
    m->flagsC |= kFcNoStatement;
    r = SyncListMember(m, p);
    if (r == 0) r = ReindexOne(w[i], p, pos, newSize);
    if (r == 0) continue;
    const int32_t hostErr = GetErrCell();
    for (uint32_t k = 0; k <= i; ++k) {
      ClearBits(&w[k].f->flagsC, kFcCurrent);
      RestoreListIndex(w[k], p, pos, k == 0);
    }
    pGlobalU->lastErrFcb = m;
    SetErrCell(hostErr);
    return r;
  }
  p->flagsC |= kFcCurrent;
  SetRecordLen(p);
  return 0;
}

// ---------------------------------------------------------------------------
// DELETE.

// Removes one FCB's entry of the record at pos (its buffer holds the record).
// Primary ISI indexes give the record's slot back to their list of deleted
// records, as a single-file delete does.
uint16_t RemoveEntry(ListWork& x, FCB* p, uint64_t pos, bool primary) {
  FCB* f = x.f;
  if (IsIsi(f)) {
    IsiDescriptor* d = Isi(f);
    x.drn = DrnOf(f, pos);
    f->targetPos = pos;
    d->Prev.qDataRecordNo = x.drn;
    d->Prev.cRecordLength = static_cast<uint16_t>(x.oldSize);
    FetchIsiKeyFromBuf(f, d);
    x.oldKeyLen = d->cbKey;
    memcpy(x.oldKey, d->Prev.key, d->cbKey);
    ClearBits(&d->flags1, kId1FreeRecord);
    if (primary && !(d->flags2 & kId2Append)) d->flags1 |= kId1FreeRecord;
    int32_t r = Idelete_ByKeyAndPosition(f, d);
    ClearBits(&d->flags1, kId1FreeRecord);
    if (r == kIsiNoEntry) return 0;  // the record had no entry here
    x.touched = 1;
    return r != 0 ? EngineErr(r) : 0;
  }
  if (Fixed(f)) {
    x.touched = 1;
    RemoveAamRecord(f, p, pos);
  }
  return 0;
}

// Puts back the entries that RemoveEntry took, for w[0, end).
void PutBackEntries(Work& w, FCB* p, uint32_t end, uint64_t pos) {
  for (uint32_t i = 0; i < end; ++i) {
    ListWork& x = w[i];
    if (!x.touched) continue;
    if (IsIsi(x.f)) {
      EnsureIsiPresent(x.f, x.oldKey, x.oldKeyLen, x.drn, pos, x.oldSize);
    } else {
      // The record comes from the primary's buffer.
      InsertContext ctx(x.f, p, pos, x.oldSize);
      FhBasicInsertA(x.f, 1);
    }
    x.touched = 0;
  }
}

uint16_t DeleteListRecord(FCB* p) {
  Work w;
  if (uint16_t r = w.Init(p)) return Fail(p, r);
  uint32_t len = 0;
  uint16_t r = FetchListRecord(p, 1, &len);
  if (r == kErrListRecord && GetErrCell() == kListDetDeleted) {
    pGlobalU->over = 1;
    SetErrCell(0);
    pGlobalU->lastErrFcb = nullptr;
    return 0;
  }
  if (r != 0) return r;
  const uint64_t pos = p->blockBase;
  ClearBits(&p->flagsC, kFcCurrent);
  w[0].oldSize = EntrySize(p);
  for (uint32_t i = 1; i < w.size(); ++i) {
    FCB* m = w[i].f;
    ClearBits(&m->flagsC, kFcCurrent);
    r = SyncListMember(m, p);
    if (r == 0) {
      w[i].oldSize = EntrySize(IsAam(m) ? p : m);
      r = RemoveEntry(w[i], p, pos, false);
    }
    if (r == 0) continue;
    const int32_t hostErr = GetErrCell();
    PutBackEntries(w, p, i + 1, pos);
    pGlobalU->lastErrFcb = m;
    SetErrCell(hostErr);
    return r;
  }
  r = RemoveEntry(w[0], p, pos, true);
  if (r == 0) {
    r = DeleteData(p, pos, w[0].oldSize);
    if (r != 0) {
      // The data stays: its old image goes back over whatever the failed
      // delete left, and so do the entries.
      const int32_t hostErr = GetErrCell();
      p->blockBase = p->targetPos = pos;
      uint32_t n = Fixed(p) ? p->blockLen : len;
      TakeCompareImage(p, p, n);
      p->firstDirty = 0;
      p->dirtyEnd = static_cast<uint16_t>(n);
      BufferWrite(p, 0);
      for (uint32_t i = 1; i < w.size(); ++i) SyncListMember(w[i].f, p);
      PutBackEntries(w, p, w.size(), pos);
      pGlobalU->lastErrFcb = p;
      SetErrCell(hostErr);
      return r;
    }
    return 0;
  }
  const int32_t hostErr = GetErrCell();
  PutBackEntries(w, p, w.size(), pos);
  pGlobalU->lastErrFcb = p;
  SetErrCell(hostErr);
  return r;
}

// ---------------------------------------------------------------------------
// Statement frame.

enum class ListOp { Write, Update, Delete };

// A primary kept by a keep-open close gets its files back first.
uint16_t EnsureOpen(FCB* f) {
  if (!(f->mode & kModeReopenable)) return 0;
  if (IsAam(f)) {
    uint16_t err = 0;
    return aam::AamPrologue(f, Stmt::Read, &err) == Route::Error ? err : 0;
  }
  if (uint16_t r = TextEnsureOpen(f)) {
    ::IsiFree(Isi(f));
    return r;
  }
  return 0;
}

// The statements of a primary opened on a data manager go to the data
// manager with the handles of the whole list.
uint16_t RemoteList(FCB* p, void* list, ListOp op) {
  if (op == ListOp::Delete) return FhManDelF(p);
  return FhManWriteF(p, static_cast<IoWord*>(list), op == ListOp::Write ? 1 : 0);
}

uint16_t ReleaseListLocks(FCB* p, ListOp op, uint16_t code, uint64_t pos) {
  if (code == 0 && (p->flagsG & kFgLockThis)) {
    if (op == ListOp::Write) {
      if (p->flagsH & kFhSingle) UnLockFileRecords(p);
    } else if (op == ListOp::Delete || (p->flagsH & kFhSingle)) {
      for (FCB* f = p; f; f = f->next) UnLockOneFcbRecord(f, pos);
    }
  }
  if (p->flagsG & kFgLockThis) UnLockIsi(p);
  FCB* const failed = pGlobalU->lastErrFcb;
  uint16_t rel = 0;
  if (ShareOutsideFilepi(p)) rel = ShareCls(p, 1);
  if (code != 0) {
    pGlobalU->lastErrFcb = failed;
    return code;
  }
  if (rel != 0) {
    pGlobalU->lastErrFcb = p;
    return rel;
  }
  pGlobalU->lastErrFcb = nullptr;
  return 0;
}

uint16_t RunList(FCB* p, void* list, ListOp op) {
  uint16_t err = 0;
  Route route = Prologue(p, Stmt::Write, &err);
  if (route == Route::Error) return err;
  if (pGlobalFhData->transLevel != 0) {
    for (FCB* f = p->next; f; f = f->next)
      if (!(f->flagsG & (kFgInTrans | kFgNoTrans))) return Fail(f, kErrTransaction);
  }
  if (route == Route::Remote) return RemoteList(p, list, op);
  if (route == Route::Sql)
    return op == ListOp::Delete ? FhSqlDelF(p) : FhSqlWriteF(p, list, op == ListOp::Write);
  if (p->context == nullptr) return Fail(p, kErrNotOpen);
  if (uint16_t r = EnsureOpen(p)) return r;
  for (FCB* f = p->next; f; f = f->next)
    if (f->descriptor != 0 && f->context != nullptr)
      if (uint16_t r = EnsureOpen(f)) return Fail(f, r);
  if (op == ListOp::Write) p->lastReadMember = nullptr;
  if (uint16_t r = ValidateFileList(p, op != ListOp::Delete, op == ListOp::Write)) return r;
  if (op == ListOp::Write && IsIsi(p)) {
    ClearBits(&p->flagsB, kFbSeqRead);
    ClearBits(&p->flagsC, kFcCurrent);
    p->blockLen = Isi(p)->Prev.cRecordLength = Isi(p)->cbTxtOpSize;
  }
  ClearBits(&p->flagsG, kFgLockThis);
  if (ShareOutsideFilepi(p)) {
    if (RecLockMode(p)) {
      if (LockIsi(p, 1) != 0) {
        pGlobalU->lastErrFcb = p;
        return TextIoFail();
      }
      p->flagsG |= kFgLockThis;
    } else if (uint16_t r = ShareOpen(p, 3)) {
      ShareCls(p, 1);
      return Fail(p, r);
    }
  }
  uint16_t code = 0;
  uint64_t pos = 0;
  switch (op) {
    case ListOp::Write: code = FhBasicWriteF(p, list); break;
    case ListOp::Update:
      code = UpdateListRecord(p, list);
      pos = p->blockBase;
      break;
    case ListOp::Delete:
      code = DeleteListRecord(p);
      pos = p->targetPos;
      p->lastReadMember = nullptr;
      break;
  }
  return ReleaseListLocks(p, op, code, pos);
}

}  // namespace

extern "C" {

void FindEorInBuffer(FCB* f) {
  f->recordLen = static_cast<uint16_t>(MarkOffset(f, f->recordData, HeldBytes(f)));
}

void SetPrimarySync(FCB* f) {
  if (f == nullptr) return;
  if (f->flagsD & kFdPrimary) f->lastReadMember = nullptr;
  else if ((f->flagsD & kFdMember) && f->primary != nullptr) f->primary->lastReadMember = f;
}

uint16_t SaveFileListBufferForSeq(FCB* f) {
  if (f->flagsC & (kFcNoStatement | kFcPreparedUntouched)) return 0;
  ClearBits(&f->flagsG, kFgSavedBuf);
  uint32_t n = f->blockLen;
  ListSavedRecord* s = Saved(f);
  if (s == nullptr || s->capacity < n) {
    OsFree(s);
    f->savedSeqBuf = s = static_cast<ListSavedRecord*>(OsMalloc(
        static_cast<uint32_t>(sizeof(ListSavedRecord) + n)));
    if (s == nullptr) return kErrNoMemory;
    memset(static_cast<void*>(s), 0, sizeof *s + n);
    s->copy = reinterpret_cast<uint8_t*>(s + 1);
    s->capacity = n;
  }
  TextForgetPos(f);
  int32_t got = -1;
  if (TransLseek(f->descriptor, static_cast<int64_t>(f->recordStart), SEEK_SET) >= 0)
    got = TransRead(f->descriptor, s->copy, n);
  if (got < 0) return TextIoFail();
  s->blockBase = f->recordStart;
  s->recordStart = f->recordStart;
  s->length = static_cast<uint32_t>(got);
  f->flagsG |= kFgSavedBuf;
  return 0;
}

uint16_t FhBasicWriteF(FCB* p, void* list) {
  UserData* u = pGlobalU;
  if (IsIsi(p)) {
    ClearBits(&p->flagsB, kFbSeqRead);
    ClearBits(&p->flagsC, kFcCurrent);
    p->blockLen = Isi(p)->Prev.cRecordLength = Isi(p)->cbTxtOpSize;
  }
  ClearBits(&p->flagsD, kFdKeyInserted | kFdRecWritten);
  uint16_t r = IsIsi(p) ? FhBasicWriteI(p, nullptr, 0, list, 1)
                        : FhBasicWriteA(p, static_cast<IoWord*>(list));
  if (r != 0) {
    const int32_t hostErr = GetErrCell();
    const bool keyIn = (p->flagsD & kFdKeyInserted) != 0;
    const bool written = (p->flagsD & kFdRecWritten) != 0;
    if (keyIn || written) {
      uint32_t size = IsIsi(p) ? Isi(p)->Prev.cRecordLength : p->validLen;
      UndoPrimaryWrite(p, keyIn || IsAam(p), written, p->targetPos, size);
    }
    u->lastErrFcb = p;
    ClearBits(&p->flagsC, kFcCurrent);
    SetErrCell(hostErr);
    return r;
  }
  const uint64_t pos = u->lastRecPos;
  const uint32_t size = u->lastRecLen;
  FCB* failed = nullptr;
  for (FCB* m = p->next; m; m = m->next) {
    m->endOfFile = p->endOfFile;
    if (IsIsi(m)) {
      ClearBits(&m->flagsD, kFdKeyInserted | kFdRecWritten);
      r = FhBasicInsertI(m, nullptr, 0, 1);
    } else {
      r = FhBasicInsertA(m, 1);
    }
    if (r != 0) {
      failed = m;
      break;
    }
  }
  if (failed == nullptr) return 0;
  const int32_t hostErr = GetErrCell();
  // The members up to the failing one, which may have taken part of the
  // record's entry before it failed.
  for (FCB* m = p->next; m != failed->next; m = m->next) {
    ClearBits(&m->flagsC, kFcCurrent);
    if (IsIsi(m)) {
      IsiDescriptor* d = Isi(m);
      if (SyncListMember(m, p) == 0 && FetchIsiKeyFromBuf(m, d) != 0) {
        uint8_t key[kIsiMaxKey];
        const uint16_t len = d->cbKey;
        memcpy(key, d->Prev.key, len);
        EnsureIsiAbsent(m, key, len, DrnOf(m, pos));
      }
      ClearBits(&m->flagsD, kFdKeyInserted);
    } else if (Fixed(m)) {
      // The hashes of the record as the primary holds it.
      AamDescriptor* d = Aam(m);
      KeepCurrent keep(m);
      aam::SetCurrentRecord(d, pos / RecordSize(m));
      aam::HashRecordKeys(d->header, aam::HashCtxOf(m), false, p->recordData, HeldBytes(p),
                          aam::kSigOld, d->signature);
      aam::DelKeys(d, aam::kSigOld, aam::kSigOld, false);
    }
  }
  UndoPrimaryWrite(p, IsAam(p) || (p->flagsD & kFdKeyInserted), true, pos, size);
  u->lastErrFcb = failed;
  SetErrCell(hostErr);
  return r;
}

uint16_t FhWriteF(FCB* primary, void* list) { return RunList(primary, list, ListOp::Write); }

uint16_t FhUpdateF(FCB* primary, void* list) { return RunList(primary, list, ListOp::Update); }

uint16_t FhDeleteF(FCB* primary) { return RunList(primary, nullptr, ListOp::Delete); }

}  // extern "C"
