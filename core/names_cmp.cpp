// Name and file comparisons. Two open files are the same file when device and
// inode agree; names are compared only where no file can be looked at.
#include <sys/stat.h>

#include <cstring>

#include "core/fcb.h"
#include "core/global.h"
#include "core/names.h"

namespace zad {
namespace {

// The text that ChkTxtName compares: the whole name with naming mode 3, else
// the part after a drive prefix and the last '/'.
const char* CompareTail(const char* s) {
  if (pGlobalFhData && pGlobalFhData->optNaming == 3) return s;
  if (s[0] && s[1] == ':') s += 2;
  const char* slash = strrchr(s, '/');
  return slash ? slash + 1 : s;
}

// 0 same file, 1 different files.
int SameByStat(const struct stat& a, const struct stat& b) {
  return (a.st_dev == b.st_dev && a.st_ino == b.st_ino) ? 0 : 1;
}

}  // namespace

const IndexHead* IndexOf(const FCB* f) {
  if (f == nullptr || f->context == nullptr) return nullptr;
  uint16_t kind = FcbKind(f);
  if (kind != kKindIsi && kind != kKindAam) return nullptr;
  return static_cast<const IndexHead*>(f->context);
}

int32_t ChkFilesDirect(int32_t fdA, const char* nameA, int32_t fdB, const char* nameB) {
  struct stat a, b;
  if (fdA > 0 && fdB > 0 && fstat(fdA, &a) == 0 && fstat(fdB, &b) == 0) {
    if (SameByStat(a, b) == 0) return 0;
    int32_t r = ChkTxtName(nameA, nameB);
    return r == 0 ? 1 : r;
  }
  return ChkTxtName(nameA, nameB);
}

}  // namespace zad

using namespace zad;

extern "C" {

int32_t ChkTxtName(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return -1;
  return strcmp(CompareTail(a), CompareTail(b));
}

int32_t ChkTxtDirect(FCB* a, FCB* b) {
  if (b == nullptr) b = pGlobalU ? pGlobalU->lastApiFcb : nullptr;
  if (a == nullptr || b == nullptr) return -1;
  return ChkFilesDirect(a->descriptor, a->name, b->descriptor, b->name);
}

int32_t ChkTxt(FCB* f) { return ChkTxtDirect(f, nullptr); }

int32_t ChkIsiOrAamDirect(FCB* a, FCB* b) {
  const IndexHead* ia = IndexOf(a);
  const IndexHead* ib = IndexOf(b);
  if (ia == nullptr || ib == nullptr || ia->descriptor == 0 || ib->descriptor == 0) return -1;
  if (ia->name == nullptr || ib->name == nullptr) {
    // Without both names only the files themselves can answer.
    struct stat sa, sb;
    if (fstat(ia->descriptor, &sa) != 0 || fstat(ib->descriptor, &sb) != 0) return -1;
    return SameByStat(sa, sb);
  }
  return ChkFilesDirect(ia->descriptor, ia->name, ib->descriptor, ib->name);
}

FCB* FhChkForSameFile(FCB* f, const char* name, int32_t descriptor, uint32_t force) {
  if (f == nullptr || f->descriptor == 0 || (f->mode & kModeReopenable)) return nullptr;
  if (force != 1 && !(f->flagsF & kFfHostSameFile)) return nullptr;
  if (name == nullptr) return f->descriptor == descriptor ? f : nullptr;
  // A relative name is looked at where the opens take it from: the internal
  // current directory when one is set.
  std::string look = WithQorCurDir(name);
  struct stat a, b;
  if (fstat(f->descriptor, &a) == 0 && stat(look.c_str(), &b) == 0)
    return SameByStat(a, b) == 0 ? f : nullptr;
  return ChkTxtName(f->name, name) == 0 ? f : nullptr;
}

}  // extern "C"
