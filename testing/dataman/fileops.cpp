// Text, ISI and AAM files and file lists served by the test data manager. Each open or prepared file
// is a VA_ handle of the library's own engines; the wire carries a small number of our own
// for it. Requests are checked against their frame before anything is read
// from them; a request that does not add up gets an error reply.
#include "testing/dataman/fileops.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "api/va_internal.h"
#include "core/errors.h"
#include "core/filepi.h"
#include "core/text.h"
#include "index/aam/aam.h"
#include "index/fileinfo.h"
#include "index/filelist.h"
#include "core/lock.h"
#include "index/isi/isi_desc.h"
#include "index/isi/isi_file.h"

namespace dataman {

namespace {

// The error code for a request that fails the checks against its own frame, whatever kind of file
// it is for.
constexpr uint16_t kBadRequest = 0x4982;
// One more than the 65535 characters that the 16-bit charsMoved can report, so a record of the
// greatest countable length fits.
constexpr uint32_t kRecordRoom = 65536;

enum class Kind { Txt, Isi, Aam };

// What a wire number stands for. The kind says which engine's handle table the handle belongs to,
// and the name is kept for logs and error replies.
struct Served {
  VA_HANDLE handle;
  std::string name;
  Kind kind;
};

VaHandle* Find(Kind k, VA_HANDLE h) {
  return k == Kind::Isi ? FindIBlk(h) : k == Kind::Aam ? FindABlk(h) : FindDBlk(h);
}
// Open files by wire number. A std::map keeps its entries in place when others come and go, so a
// Served pointer stays good until its own entry is erased.
std::map<uint32_t, Served> gFiles;
// Counts up and is not set back by a close, so a late request with a closed file's number finds
// nothing instead of some other file.
uint32_t gNextHandle = 1;

// What a handler needs to answer one request. The request is held by reference, so a Ctx must not
// outlive the call that made it.
struct Ctx {
  const Bytes& req;
  ErrorReplyFn error;
  LogFn log;
};

// Like Rd32, gives 0 past the end of the frame. Handlers therefore check the size themselves
// wherever a missing field must not pass for a zero one.
uint8_t Byte(const Bytes& b, size_t off) { return off < b.size() ? b[off] : 0; }
// Low word first: words 5 and 1 give 0x100000005.
int64_t Rd64(const Bytes& b, size_t off) {
  return static_cast<int64_t>(uint64_t{Rd32(b, off)} | (uint64_t{Rd32(b, off + 4)} << 32));
}

// A reply with the per-user condition bytes of the statement just run.
Bytes Reply(uint32_t op, uint32_t length) {
  // Bytes 8 to 11 are written without a check, so length must be at least 12; the callers pass 16
  // or more. All else after the opcode starts as zero, and the handlers rely on that for fields
  // they do not set.
  Bytes r = NewFrame(op, length);
  const UserData* u = pGlobalU;
  r[8] = u->beyondEof;
  r[9] = u->locked;
  r[10] = u->over;
  r[11] = u->truncated;
  return r;
}

Bytes Fail(const Ctx& c, uint32_t code, const std::string& name) {
  // The library's error cell is read right after the failed statement, before another library call
  // can change it, and goes out as the detail beside the error code.
  const int32_t* cell = zad::va::ErrCell();
  return c.error(static_cast<uint16_t>(code), static_cast<uint32_t>(cell ? *cell : 0), "File request failed",
                 name);
}

// Finds the file of a wire number. The number must be known, belong to a file of the wanted kind,
// and its VA_ handle must still exist in the engine. Otherwise the result is null and *s is left
// alone, so callers must not use s before they have checked the result.
FCB* Fcb(uint32_t handle, Kind kind, Served** s) {
  auto it = gFiles.find(handle);
  if (it == gFiles.end() || it->second.kind != kind) return nullptr;
  VaHandle* h = Find(kind, it->second.handle);
  if (h == nullptr) return nullptr;
  *s = &it->second;
  return &h->fcb;
}

// Only the last part of a name names a file here, in the served directory.
bool LastPart(std::string name, std::string* out) {
  // "a/b/x.dat" gives "x.dat"; a name that ends in a slash leaves nothing and is refused, as are
  // the two directory names.
  const size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return false;
  *out = name;
  return true;
}

// The name field of an open: NUL-terminated within its 300 bytes.
bool NameField(const Bytes& req, size_t off, std::string* out) {
  // The whole field must lie in the frame, even when the name is short. A count of 300 means no
  // NUL was found.
  if (req.size() < off + 300) return false;
  const char* p = reinterpret_cast<const char*>(req.data() + off);
  const size_t n = strnlen(p, 300);
  if (n == 300 || n == 0) return false;
  return LastPart(std::string(p, n), out);
}

// The reply to an open: our handle for the file, its record length and EOR.
Bytes OpenReply(VA_HANDLE h, const std::string& name, Kind kind, uint32_t op) {
  // Registers the file and answers in one step, so it may be called just once for each handle
  // opened. The handle must be live, since its FCB is read here without a null check. The record
  // length goes out low byte first: 300 is sent as 44 and 1.
  const uint32_t id = gNextHandle++;
  gFiles[id] = Served{h, name, kind};
  const FCB* f = &Find(kind, h)->fcb;
  Bytes r = Reply(op, 24);
  Wr32(r, 12, id);
  r[16] = static_cast<uint8_t>(f->recordLen);
  r[17] = static_cast<uint8_t>(f->recordLen >> 8);
  r[20] = f->eorType;
  return r;
}

// Serves both the plain open and the prepare, which differ in the library call and in the reply
// opcode. The frame carries an options word and also separate flag bytes; a flag byte that is set
// adds its option to the word, and one that is zero takes nothing away.
Bytes TxtOpen(const Ctx& c, const std::string& dir, bool prepare) {
  const Bytes& q = c.req;
  std::string name;
  if (q.size() < 348 || !NameField(q, 36, &name)) return c.error(kBadRequest, 1, "Bad open request", "");
  uint32_t opts = Rd32(q, 20);
  if (Byte(q, 341)) opts |= VA_FIXED;
  if (Byte(q, 336)) opts |= VA_COMPRESS;
  const std::string path = dir + "/" + name;
  const uint32_t recLen = Rd32(q, 12);
  VA_HANDLE h = prepare ? VA_TxtPrep(path.c_str(), static_cast<int32_t>(path.size()), opts, static_cast<uint16_t>(recLen))
                        : VA_TxtOpen(path.c_str(), static_cast<int32_t>(path.size()), opts, static_cast<uint16_t>(recLen));
  c.log("txt-%s %s opts %x reclen %u -> %ld", prepare ? "prep" : "open", name.c_str(), opts, recLen,
        static_cast<long>(h));
  // The VA_ opens return a positive handle or a negated error number, so -h becomes the detail of
  // the error reply. Nothing has been put in gFiles at this point.
  if (h <= 0) return c.error(0x4903, static_cast<uint32_t>(-h), "Cannot open", name);
  return OpenReply(h, name, Kind::Txt, prepare ? 0x5153 : 0x5150);
}

// Works as TxtOpen does, but the options word is at 32 and no record length is passed on;
// OpenReply reports the one the engine has put in the FCB.
Bytes IsiOpen(const Ctx& c, const std::string& dir) {
  const Bytes& q = c.req;
  std::string name;
  if (q.size() < 352 || !NameField(q, 36, &name)) return c.error(kBadRequest, 1, "Bad open request", "");
  uint32_t opts = Rd32(q, 32);
  if (Byte(q, 342)) opts |= VA_FIXED;
  if (Byte(q, 336)) opts |= VA_COMPRESS;
  const std::string path = dir + "/" + name;
  VA_HANDLE h = VA_IsiOpen(path.c_str(), static_cast<int32_t>(path.size()), opts);
  c.log("isi-open %s opts %x -> %ld", name.c_str(), opts, static_cast<long>(h));
  if (h <= 0) return c.error(0x4903, static_cast<uint32_t>(-h), "Cannot open", name);
  return OpenReply(h, name, Kind::Isi, 0x5140);
}

// Byte 336 is an argument of its own for VA_AamOpen, which is why the compression flag sits at 337
// here and not at 336 as in the other opens.
Bytes AamOpen(const Ctx& c, const std::string& dir) {
  const Bytes& q = c.req;
  std::string name;
  if (q.size() < 356 || !NameField(q, 36, &name)) return c.error(kBadRequest, 1, "Bad open request", "");
  uint32_t opts = Rd32(q, 32);
  if (Byte(q, 343)) opts |= VA_FIXED;
  if (Byte(q, 337)) opts |= VA_COMPRESS;
  const std::string path = dir + "/" + name;
  VA_HANDLE h = VA_AamOpen(path.c_str(), static_cast<int32_t>(path.size()), Byte(q, 336), opts);
  c.log("aam-open %s opts %x -> %ld", name.c_str(), opts, static_cast<long>(h));
  if (h <= 0) return c.error(0x4903, static_cast<uint32_t>(-h), "Cannot open", name);
  return OpenReply(h, name, Kind::Aam, 0x5130);
}

// A NUL-terminated key from off, inside the frame.
bool Key(const Bytes& q, size_t off, std::string* key) {
  // The search for the NUL stops at the end of the frame, and reaching that end means there is
  // none. An empty key is accepted; a start at or past the end is not.
  if (off >= q.size()) return false;
  const char* p = reinterpret_cast<const char*>(q.data() + off);
  const size_t n = strnlen(p, q.size() - off);
  if (n == q.size() - off) return false;
  key->assign(p, n);
  return true;
}

// Runs a prepare inside the served directory, so that the data file name
// stored in the new index is the bare name the request gave, as a prepare in
// the client's own directory stores it.
template <typename Prep>
uint16_t InDir(const std::string& dir, Prep prep) {
  // The current directory is held as a descriptor, so the way back does not depend on its path.
  // The change applies to the whole process: until fchdir, every relative name resolves in the
  // served directory.
  const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here < 0) return zad::kErrAccess;
  if (chdir(dir.c_str()) != 0) {
    close(here);
    return zad::kErrAccess;
  }
  const uint16_t r = prep();
  if (fchdir(here) != 0) perror("fchdir");
  close(here);
  return r;
}

// A handle for a prepare of the two names: its FCB from the flag bytes the
// request carries from `at` (the order of the client's flag block) and its
// record length; null when no handle can be had.
VaHandle* PrepHandle(zad::va::VaKind kind, size_t typeBytes, const Bytes& q, size_t at, size_t noPath,
                     uint32_t recLen, const std::string& data, const std::string& index) {
  // The record form as VA_ options; the options word goes to the prepare as
  // it came.
  const uint32_t form = (Byte(q, at + 6) ? VA_FIXED : 0) | (Byte(q, at) ? VA_COMPRESS : 0);
  // The prepares take both names from gVaBuffer and SecondName(), not from the strings given here.
  // BeginOpen must therefore run before them, and nothing that refills those buffers may come
  // between.
  VaHandle* h = nullptr;
  if (zad::va::BeginOpen(kind, typeBytes, form, true, data.c_str(), static_cast<int32_t>(data.size()),
                         index.c_str(), static_cast<int32_t>(index.size()), &h))
    return nullptr;
  FCB* f = &h->fcb;
  FcbSetKind(f, kind == zad::va::VaKind::Isi ? kKindIsi : kKindAam);
  f->flagsC |= kFcNoStatement;
  // The flag block counted from `at`: 0 compression, 1 append, 2 upper-case keys, 3 no duplicates,
  // 4 the EOR type, 6 fixed records. The no-path flag lies outside the block, at its own offset.
  // All are set before the prepare runs, which gets them through the FCB.
  f->eorType = Byte(q, at + 4);
  f->recordLen = static_cast<uint16_t>(recLen);
  if (Byte(q, at + 1)) f->flagsA |= kFaAppend;
  if (Byte(q, at + 2)) f->flagsE |= kFeUpperKeys;
  if (Byte(q, at + 3)) f->flagsE |= kFeNoDup;
  if (Byte(q, noPath)) f->flagsE |= kFeNoPath;
  return h;
}

// The end of a prepare: the handle kept and answered, or the failure.
Bytes PrepReply(const Ctx& c, zad::va::VaKind kind, VaHandle* h, uint16_t code, const std::string& index) {
  const bool isi = kind == zad::va::VaKind::Isi;
  c.log("%s-prep %s -> %04x", isi ? "isi" : "aam", index.c_str(), code);
  // FinishOpen takes the result of the prepare and gives back a handle to keep or a negated error
  // number. On failure the caller has already freed the descriptor and the text part, since h may
  // not be used afterwards.
  const VA_HANDLE v = zad::va::FinishOpen(kind, h, code);
  if (v <= 0) return c.error(code, static_cast<uint32_t>(-v), "Cannot prepare", index);
  return OpenReply(v, index, isi ? Kind::Isi : Kind::Aam, isi ? 0x5142 : 0x5132);
}

// The ISI PREPAREs: the plain one with both names in 300-byte fields, the
// extended one with the names and the key text packed from byte 374. The
// key description of the request becomes the new header's, and the
// library's own prepare makes the files.
Bytes IsiPrep(const Ctx& c, const std::string& dir, bool extended) {
  const Bytes& q = c.req;
  std::string index, data, keyText;
  // Both forms carry the same block of flags, only 588 bytes earlier in the extended one: 928 -
  // 340, 940 - 352 and 961 - 373 all give 588.
  const size_t flags = extended ? 340 : 928, kinds = extended ? 352 : 940, noPath = extended ? 373 : 961;
  bool ok;
  if (extended) {
    // Both ends count from byte 374 and include the NUL of their name. For "a.isi" and "a.dat"
    // isiEnd is 6 and dataEnd 12, so the key text starts at 386. Each name's length must agree
    // with its end, which refuses a NUL in the middle of a name. The ends are 64 bits wide so that
    // the sums cannot wrap.
    const uint64_t isiEnd = Rd32(q, 328), dataEnd = Rd32(q, 332);
    std::string isiName, dataName;
    ok = q.size() >= 376 && isiEnd > 1 && dataEnd > isiEnd + 1 && 374 + dataEnd < q.size() &&
         Key(q, 374, &isiName) && isiName.size() + 1 == isiEnd && Key(q, 374 + isiEnd, &dataName) &&
         isiEnd + dataName.size() + 1 == dataEnd && Key(q, 374 + dataEnd, &keyText) &&
         LastPart(isiName, &index) && LastPart(dataName, &data);
  } else {
    // The plain form has no key text; keyText stays empty and the prepare gets a null pointer for
    // it.
    ok = q.size() >= 964 && NameField(q, 328, &index) && NameField(q, 628, &data);
  }
  if (!ok) return c.error(kBadRequest, 1, "Bad prepare request", "");
  VaHandle* h = PrepHandle(zad::va::VaKind::Isi, sizeof(IsiDescriptor), q, flags, noPath, Rd32(q, 28), data, index);
  if (h == nullptr) return c.error(0x5509, 0, "No handle", index);
  FCB* f = &h->fcb;
  auto* d = static_cast<IsiDescriptor*>(f->context);
  zad::IsiBindBuffers(d);
  zad::IsiHeader hd{d->header};
  // The criteria words start at 40, followed by 31 segment words at 80 and 31 more at 204, which
  // end at 328 where the names or their ends begin. The two byte arrays at `kinds` are 10 apart,
  // so kCriteriaCount must not exceed 10.
  for (uint32_t i = 0; i < zad::hdr::kCriteriaCount; ++i)
    hd.SetCrit(i, static_cast<uint16_t>(Rd32(q, 40 + 4 * i)), Byte(q, kinds + i), Byte(q, kinds + 10 + i));
  for (uint32_t i = 0; i < 31; ++i)
    hd.SetSeg(i, static_cast<uint16_t>(Rd32(q, 80 + 4 * i)), static_cast<uint16_t>(Rd32(q, 204 + 4 * i)));
  const uint16_t keyLength = static_cast<uint16_t>(Rd32(q, 36));
  const uint16_t code = InDir(dir, [&] {
    return FhPrepIEx(f, gVaBuffer, zad::va::SecondName(), keyText.empty() ? nullptr : keyText.c_str(),
                     Rd32(q, 32), keyLength);
  });
  // A failed prepare is undone here, descriptor first and text part second, before PrepReply
  // passes the handle to FinishOpen.
  if (code) {
    IsiFree(d);
    TxtFree(f);
  }
  return PrepReply(c, zad::va::VaKind::Isi, h, code, index);
}

// The AAM PREPARE: the header of the new file from the request.
Bytes AamPrep(const Ctx& c, const std::string& dir) {
  // Follows the same steps as IsiPrep: check the frame, get a handle, fill the header, prepare
  // inside the served directory, and free both parts on failure before the reply.
  const Bytes& q = c.req;
  std::string index, data;
  if (q.size() < 1448 || !NameField(q, 816, &index) || !NameField(q, 1116, &data))
    return c.error(kBadRequest, 1, "Bad prepare request", "");
  VaHandle* h = PrepHandle(zad::va::VaKind::Aam, sizeof(AamDescriptor), q, 1416, 1444, Rd32(q, 24), data, index);
  if (h == nullptr) return c.error(0x5509, 0, "No handle", index);
  FCB* f = &h->fcb;
  AamDescriptor* d = AamDesc(f);
  zad::aam::AamHeader& hd = d->header;
  // Must come before the fields below are set, or it would wipe them.
  zad::aam::InitAamHeader(&hd);
  // The header's record length comes from word 40, apart from the one at 24 that PrepHandle has
  // put in the FCB.
  hd.recordLen = static_cast<uint16_t>(Rd32(q, 40));
  hd.primaryCol = static_cast<uint16_t>(Rd32(q, 44));
  hd.dontCare = Byte(q, 1433);
  hd.primaryLen = Byte(q, 1434);
  hd.primaryOp = Byte(q, 1435);
  memcpy(hd.primaryChars, q.data() + 1436, sizeof hd.primaryChars);
  // The starts begin at 48 and the lengths at 432, which leaves room for 96 words each; the
  // lengths end at 816, where the index name begins.
  for (uint32_t i = 0; i < zad::aam::kMaxKeys; ++i) {
    hd.keyStart[i] = static_cast<uint16_t>(Rd32(q, 48 + 4 * i));
    hd.keyLen[i] = static_cast<uint16_t>(Rd32(q, 432 + 4 * i));
  }
  if (Rd32(q, 36) & 1) d->aamFlags |= zad::aam::kAfUpper;
  // The append flag was read from the request by PrepHandle, so this has to follow it.
  if (f->flagsA & kFaAppend) d->aamFlags |= zad::aam::kAfAppendish;
  const uint16_t code = InDir(dir, [&] { return FhPrepA(f, gVaBuffer, zad::va::SecondName(), Rd32(q, 32)); });
  if (code) {
    AamFree(d);
    TxtFree(f);
  }
  return PrepReply(c, zad::va::VaKind::Aam, h, code, index);
}

// The packed record of a write at off: the control word, the length twice,
// the characters padded to a word, the end word.
bool Record(const Bytes& q, size_t off, uint32_t words, std::vector<char>* out) {
  // Three words are the least a record can take: control, length and end. Five characters need
  // five words, 4 + 4 + 8 + 4 = 20 bytes, and 8 + 5 = 13 stays inside them. The products are taken
  // in 64 bits, since a word count of 0x40000000 would otherwise come out as 0 bytes. Only the low
  // half of the length word is used.
  if (words < 3 || off + 4ull * words > q.size()) return false;
  const uint32_t len = Rd32(q, off + 4) & 0xFFFF;
  if (8ull + len > 4ull * words) return false;
  out->assign(q.begin() + static_cast<long>(off + 8), q.begin() + static_cast<long>(off + 8 + len));
  return true;
}

// Runs a read into a record buffer of our own and answers with the record,
// or with word 3 = 0 when there is none.
// mode: the list's leading mode word, kIoEnd for none.
template <typename Read>
Bytes ReadAnswer(const Ctx& c, FCB* f, const Served* s, Read read, IoWord mode = kIoEnd) {
  // The client's own list cannot be used, as its items are addresses in another process. The read
  // fills this buffer through a list of one item.
  std::vector<char> buf(kRecordRoom);
  zad::va::ReadList l;
  zad::va::BuildReadList(l, buf.data(), static_cast<int32_t>(buf.size()), mode);
  // Cleared first so that a read which moves nothing does not report the count of an earlier one.
  f->charsMoved = 0;
  const uint16_t r = read(l.list());
  if (r) return Fail(c, r, s->name);
  // Checked only after the error code. The 16-byte reply leaves word 3 at zero, and `over` also
  // travels in byte 10.
  if (pGlobalU->over) return Reply(0x5100, 16);
  const uint16_t n = f->charsMoved;
  // An 18-byte head and then the characters: a record of 80 gives a reply of 98 bytes with 80 and
  // 0 in bytes 16 and 17.
  Bytes out = Reply(0x5100, 18u + n);
  Wr32(out, 12, 1);
  out[16] = static_cast<uint8_t>(n);
  out[17] = static_cast<uint8_t>(n >> 8);
  memcpy(out.data() + 18, buf.data(), n);
  return out;
}

// Points into the string, which must live until the library call has returned.
const uint8_t* KeyBytes(const std::string& k) { return reinterpret_cast<const uint8_t*>(k.data()); }
uint16_t KeyLen(const std::string& k) { return static_cast<uint16_t>(k.size()); }

// The answer for statements that return no data: a bare 16-byte reply on 0, and the error reply on
// any other code.
Bytes Done(const Ctx& c, uint32_t r, const Served* s) { return r ? Fail(c, r, s->name) : Reply(0x5100, 16); }

// Finds the file, clears the user's conditions and runs the one statement asked for. A case whose
// frame does not add up breaks out of the switch and gets the bad request reply at the end, as an
// unknown opcode does.
Bytes IsiRequest(const Ctx& c, uint32_t op) {
  const Bytes& q = c.req;
  Served* s = nullptr;
  FCB* f = Fcb(Rd32(q, 12), Kind::Isi, &s);
  if (f == nullptr) return c.error(0x4901, 9, "Unknown handle", "");
  UserData* u = pGlobalU;
  // Reply copies these into the answer, so what an earlier statement left must not show up in this
  // one.
  u->beyondEof = u->locked = u->over = u->truncated = 0;
  std::string key, key2;
  std::vector<char> rec;
  switch (op) {
    case 0x5042: {  // READ
      const uint64_t n = Rd32(q, 28), keyLen = Rd32(q, 32);
      // The n list words from byte 40 are skipped, the key follows them, and one more byte closes
      // it. With n 3 and a key of 5 the key starts at 52 and the frame needs 41 + 12 + 5 = 58
      // bytes. The counts are 64 bits wide so that a huge one fails the check instead of wrapping.
      if (q.size() < 40 || 41 + 4 * n + keyLen > q.size()) break;
      key.assign(reinterpret_cast<const char*>(q.data() + 40 + 4 * n), keyLen);
      f->recordNumber = Rd64(q, 20);
      return ReadAnswer(c, f, s, [&](IoWord* l) {
        return FhReadI(f, l, Byte(q, 36), Byte(q, 37), KeyBytes(key), KeyLen(key));
      });
    }
    case 0x5043:
    case 0x5044:
      if (q.size() < 28) break;
      return ReadAnswer(c, f, s, [&](IoWord* l) {
        return op == 0x5043 ? FhReadKS(f, l, Byte(q, 20)) : FhReadKP(f, l, Byte(q, 20));
      });
    case 0x5045: {  // WRITE
      const uint64_t n = Rd32(q, 16);
      // The key follows the packed record: a record of 5 words from byte 20 ends at 40, where the
      // key starts.
      if (q.size() < 20 || !Record(q, 20, static_cast<uint32_t>(n), &rec) || !Key(q, 20 + 4 * n, &key)) break;
      IoWord list[3] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), kIoEnd};
      return Done(c, FhWriteI(f, KeyBytes(key), KeyLen(key), list), s);
    }
    case 0x5046: {  // UPDATE: the record stays open, as in an update list
      if (q.size() < 20 || !Record(q, 20, Rd32(q, 16), &rec)) break;
      IoWord list[3] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), kIoKeepOpen};
      return Done(c, FhUpdateI(f, list), s);
    }
    case 0x5047:  // INSERT
      // Needs no size check of its own, because Key refuses a start beyond the frame.
      if (!Key(q, 16, &key)) break;
      return Done(c, FhInsertI(f, KeyBytes(key), KeyLen(key)), s);
    case 0x5048:  // DELETE
      // The key starts at 17 because byte 16 is an argument of the delete.
      if (!Key(q, 17, &key)) break;
      return Done(c, FhDeleteI(f, KeyBytes(key), KeyLen(key), Byte(q, 16)), s);
    case 0x504B: {  // key count
      const uint64_t l1 = Rd32(q, 16), l2 = Rd32(q, 20);
      // The two keys are packed one behind the other without NULs, so their lengths alone divide
      // them. Either may be empty.
      if (q.size() < 24 || 24 + l1 + l2 > q.size()) break;
      key.assign(reinterpret_cast<const char*>(q.data() + 24), l1);
      key2.assign(reinterpret_cast<const char*>(q.data() + 24 + l1), l2);
      uint32_t count = 0;
      const uint16_t r = FhCountI(f, KeyBytes(key), KeyLen(key), KeyBytes(key2), KeyLen(key2), &count);
      if (r) return Fail(c, r, s->name);
      Bytes out = Reply(0x5143, 16);
      Wr32(out, 12, count);
      return out;
    }
    case 0x5041: {  // CLOSE
      if (q.size() < 24) break;
      c.log("isi-close %s arg %u keep %u", s->name.c_str(), Rd32(q, 16), Byte(q, 20));
      // A close that keeps the file leaves both the VA_ handle and the entry in gFiles, so the
      // client's number goes on working.
      if (Byte(q, 20)) return Reply(0x5100, 16);
      const int32_t r = VA_IsiClose(s->handle);
      // The entry goes even when the close failed. From here on s points to nothing, which is why
      // the error reply below carries no file name.
      gFiles.erase(Rd32(q, 12));
      if (r < 0) return c.error(0x4908, static_cast<uint32_t>(-r), "Close failed", "");
      return Reply(0x5100, 16);
    }
  }
  return c.error(kBadRequest, 2, "Bad file request", s->name);
}

// Has the shape of IsiRequest. The differences lie in the query text, which takes the place of a
// key, and in the position, which travels as a block of bytes.
Bytes AamRequest(const Ctx& c, uint32_t op) {
  const Bytes& q = c.req;
  Served* s = nullptr;
  FCB* f = Fcb(Rd32(q, 12), Kind::Aam, &s);
  if (f == nullptr) return c.error(0x4901, 9, "Unknown handle", "");
  UserData* u = pGlobalU;
  u->beyondEof = u->locked = u->over = u->truncated = 0;
  std::string query;
  std::vector<char> rec;
  switch (op) {
    case 0x5032: {  // READ
      const uint64_t n = Rd32(q, 28), keyLen = Rd32(q, 32);
      if (q.size() < 40 || 41 + 4 * n + keyLen > q.size()) break;
      // FhReadA gets no length for the query; it relies on the NUL that std::string keeps behind
      // its characters.
      query.assign(reinterpret_cast<const char*>(q.data() + 40 + 4 * n), keyLen);
      f->recordNumber = Rd64(q, 20);
      // A list of four words leads with its mode word (the item, its
      // length and the end word follow).
      const IoWord mode = n >= 4 ? Rd32(q, 40) : kIoEnd;
      return ReadAnswer(
          c, f, s,
          [&](IoWord* l) { return static_cast<uint16_t>(FhReadA(f, l, Byte(q, 36), Byte(q, 37), query.data())); },
          mode);
    }
    case 0x5033:
    case 0x5034: {  // READKG, READKGP
      // The list words and the key text count only for the size check. The read itself is given
      // just the byte at 29.
      const uint64_t n = Rd32(q, 20), keyLen = Rd32(q, 24);
      if (q.size() < 32 || 33 + 4 * n + keyLen > q.size()) break;
      return ReadAnswer(c, f, s, [&](IoWord* l) {
        return static_cast<uint16_t>(op == 0x5033 ? FhReadKG(f, l, Byte(q, 29)) : FhReadKGP(f, l, Byte(q, 29)));
      });
    }
    case 0x5035:
    case 0x5036: {  // WRITE, UPDATE: an update's record stays open, as in an update list
      if (q.size() < 20 || !Record(q, 20, Rd32(q, 16), &rec)) break;
      IoWord list[3] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), op == 0x5035 ? kIoEnd : kIoKeepOpen};
      return Done(c, op == 0x5035 ? FhWriteA(f, list) : FhUpdateA(f, list), s);
    }
    case 0x5037:
      return Done(c, FhInsertA(f), s);
    case 0x5038:
      if (q.size() < 20) break;
      return Done(c, FhDeleteA(f, static_cast<uint8_t>(Rd32(q, 16))), s);
    case 0x503A: {  // FPOSIT
      std::vector<uint8_t> pos(4096);
      // Goes in as the room in pos and comes back as the number of bytes used, which sizes the
      // reply. The position starts at byte 24; bytes 16 to 23 stay zero.
      uint32_t size = static_cast<uint32_t>(pos.size());
      const uint16_t r = FhFpositA(f, pos.data(), &size);
      if (r) return Fail(c, r, s->name);
      Bytes out = Reply(0x5133, 24 + size);
      Wr32(out, 12, size);
      memcpy(out.data() + 24, pos.data(), size);
      return out;
    }
    case 0x503B: {  // REPOSIT
      // The query length counts its NUL, so it is at least 1 and the last byte must be zero. For
      // "abc" it is 4 and the saved position starts at 36.
      const uint64_t ql = Rd32(q, 16), pl = Rd32(q, 20);
      if (q.size() < 32 || ql == 0 || 32 + ql + pl > q.size() || q[32 + ql - 1] != 0) break;
      query.assign(reinterpret_cast<const char*>(q.data() + 32), ql);
      return Done(c, FhRepositA(f, query.data(), q.data() + 32 + ql, static_cast<uint32_t>(pl)), s);
    }
    case 0x5031: {  // CLOSE
      if (q.size() < 24) break;
      c.log("aam-close %s arg %u keep %u", s->name.c_str(), Rd32(q, 16), Byte(q, 20));
      if (Byte(q, 20)) return Reply(0x5100, 16);
      const int32_t r = VA_AamClose(s->handle);
      // As with ISI files, the entry is dropped whatever the close returned, and s must not be
      // used after this.
      gFiles.erase(Rd32(q, 12));
      if (r < 0) return c.error(0x4908, static_cast<uint32_t>(-r), "Close failed", "");
      return Reply(0x5100, 16);
    }
  }
  return c.error(kBadRequest, 2, "Bad file request", s->name);
}

// File lists: the handles are chained primary first, as a host chains its
// FCBs, and the list statement runs on the primary.
Bytes ListRequest(const Ctx& c, uint32_t op) {
  const Bytes& q = c.req;
  const uint64_t k = Rd32(q, 12);
  // A write or update has the record's word count at 16, so its handles start one word later than
  // those of a delete.
  const size_t first = op == 0x5072 ? 16 : 20;
  if (k == 0 || k > 30 || first + 4 * k > q.size()) return c.error(kBadRequest, 3, "Bad file list", "");
  std::vector<FCB*> fcbs;
  Served* s = nullptr;
  for (uint64_t i = 0; i < k; ++i) {
    const uint32_t id = Rd32(q, first + 4 * i);
    auto it = gFiles.find(id);
    // Text files cannot be in a list. The kind comes from the entry itself, so ISI and AAM files
    // may be mixed. After the loop s is the last file, whose name a failure reply carries.
    FCB* f = it == gFiles.end() || it->second.kind == Kind::Txt ? nullptr : Fcb(id, it->second.kind, &s);
    if (f == nullptr) return c.error(0x4901, 9, "Unknown handle", "");
    fcbs.push_back(f);
  }
  // Rebuilt for every request, because a file may have had another role in an earlier list; the
  // old role bits are cleared before the new one is set. With files A, B and C, A is primary and
  // links to B, B links to C, C links to null, and both B and C point back to A.
  for (size_t i = 0; i < fcbs.size(); ++i) {
    FCB* f = fcbs[i];
    f->flagsD = static_cast<uint8_t>((f->flagsD & ~(kFdPrimary | kFdMember)) | (i == 0 ? kFdPrimary : kFdMember));
    f->primary = i == 0 ? nullptr : fcbs[0];
    f->next = i + 1 < fcbs.size() ? fcbs[i + 1] : nullptr;
    f->lastReadMember = nullptr;
  }
  UserData* u = pGlobalU;
  u->beyondEof = u->locked = u->over = u->truncated = 0;
  c.log("list %04x k %u", op, static_cast<unsigned>(k));
  if (op == 0x5072) return Done(c, FhDeleteF(fcbs[0]), s);
  std::vector<char> rec;
  // The record lies behind the handles: with two of them it starts at 28.
  if (!Record(q, 20 + 4 * k, Rd32(q, 16), &rec)) return c.error(kBadRequest, 2, "Bad file request", "");
  // An update's record stays open, as in an update list.
  IoWord list[3] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), op == 0x5070 ? kIoEnd : kIoKeepOpen};
  return Done(c, op == 0x5070 ? FhWriteF(fcbs[0], list) : FhUpdateF(fcbs[0], list), s);
}

// The requests on one file of any kind. GETFILE answers code 290 with a
// statistics record whose text runs to 800 characters, code 384 with a text,
// 385 with bytes and every other code with the value the library gives.
Bytes FileRequest(const Ctx& c, uint32_t op) {
  const Bytes& q = c.req;
  // The opcode does not tell the kind here, so it is taken from the entry before Fcb checks the
  // rest.
  auto it = gFiles.find(Rd32(q, 12));
  Served* s = nullptr;
  FCB* f = it == gFiles.end() ? nullptr : Fcb(it->first, it->second.kind, &s);
  if (f == nullptr) return c.error(0x4901, 9, "Unknown handle", "");
  switch (op) {
    case 0x5060:
      return Done(c, FhSetEor(f, static_cast<uint8_t>(Rd32(q, 16))), s);
    case 0x5062:
      return Done(c, FhUnLockFileRecordsIfNeeded(f), s);
    case 0x5063:
      return Done(c, FhUnlockIfActiveSingle(f), s);
    case 0x506C:
      return Done(c, FhSetFileInfo(f, Rd32(q, 16), Rd32(q, 20)), s);
    case 0x5061: {
      const uint32_t code = Rd32(q, 16);
      // Must come before the branch for 384 below, which would answer an ISI file with the fixed
      // text. The library returns only the length through `len` and leaves the key in nameBuf, so
      // the key is copied out before any other call. The reply has one zero byte behind the key.
      if ((code == 313 || code == 384) && s->kind == Kind::Isi) {  // the current key, as bytes
        uint32_t len = 0;
        const uint16_t r = FhGetFileInfo(f, 313, &len);
        if (r) return Fail(c, r, s->name);
        Bytes out = Reply(0x5164, 17 + len);
        Wr32(out, 12, len);
        memcpy(out.data() + 16, pGlobalFhData->nameBuf, len);
        return out;
      }
      if (code == 290) {
        Bytes out = Reply(0x5163, 292 + 801);
        Wr32(out, 12, 1);
        // A pattern that shows a shifted or cut copy: each byte holds the low 8 bits of its own
        // offset, so byte 20 is 20 and byte 290 is 34. Byte 291 stays zero, as does the last one,
        // which ends the text.
        for (size_t i = 16; i < 291; ++i) out[i] = static_cast<uint8_t>(i);
        memset(out.data() + 292, 't', 800);
        return out;
      }
      if (code == 384 || code == 385) {
        // The bytes have NULs among them, so the explicit length 7 is needed; a plain literal
        // would stop after the first character. The client has to go by word 3 too, not by the
        // first NUL.
        const std::string text = code == 384 ? "served text" : std::string("b\0y\0tes", 7);
        Bytes out = Reply(code == 384 ? 0x5161 : 0x5164, static_cast<uint32_t>(16 + text.size() + 1));
        Wr32(out, 12, static_cast<uint32_t>(text.size()));
        memcpy(out.data() + 16, text.data(), text.size());
        return out;
      }
      uint32_t value = 0;
      const uint16_t r = FhGetFileInfo(f, code, &value);
      if (r) return Fail(c, r, s->name);
      Bytes out = Reply(0x5160, 16);
      Wr32(out, 12, value);
      return out;
    }
  }
  return c.error(kBadRequest, 2, "Bad file request", s->name);
}

// Takes the text statements other than the opens, along the same lines as IsiRequest. Most record
// numbers and positions here are 64 bits wide and go over the wire as two words, low word first.
Bytes TxtRequest(const Ctx& c, uint32_t op) {
  const Bytes& q = c.req;
  Served* s = nullptr;
  FCB* f = Fcb(Rd32(q, 12), Kind::Txt, &s);
  if (f == nullptr) return c.error(0x4901, 9, "Unknown handle", "");
  UserData* u = pGlobalU;
  u->beyondEof = u->locked = u->over = u->truncated = 0;
  switch (op) {
    case 0x5052: {  // READ
      if (q.size() < 32) break;
      // The record number is set in the FCB before the read, since FhTextRead has no argument for
      // it; the write below does the same.
      f->recordNumber = Rd64(q, 20);
      return ReadAnswer(c, f, s, [&](IoWord* l) { return FhTextRead(f, l, Byte(q, 16)); });
    }
    case 0x5053: {  // WRITE, WRITAB
      std::vector<char> rec;
      if (q.size() < 32 || !Record(q, 32, Rd32(q, 28), &rec)) break;
      IoWord list[3] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), kIoEnd};
      f->recordNumber = Rd64(q, 20);
      const uint16_t r = Byte(q, 16) ? FhWritabD(f, list) : FhWriteD(f, list);
      if (r) return Fail(c, r, s->name);
      return Reply(0x5100, 16);
    }
    case 0x5054: {  // UPDATE
      std::vector<char> rec;
      if (q.size() < 24 || !Record(q, 24, Rd32(q, 20), &rec)) break;
      IoWord list[3] = {reinterpret_cast<IoWord>(rec.data()), rec.size(), kIoKeepOpen};
      const uint16_t r = FhUpdateD(f, list, Byte(q, 16));
      if (r) return Fail(c, r, s->name);
      return Reply(0x5100, 16);
    }
    case 0x5055: {  // DELETE
      if (q.size() < 28) break;
      const int32_t r = FhDeleteD(f, Byte(q, 24), Rd64(q, 16));
      if (r) return Fail(c, static_cast<uint32_t>(r), s->name);
      return Reply(0x5100, 16);
    }
    case 0x5056: {  // WEOF
      if (q.size() < 28) break;
      const int32_t r = FhWeofD(f, Rd64(q, 20));
      if (r) return Fail(c, static_cast<uint32_t>(r), s->name);
      return Reply(0x5100, 16);
    }
    case 0x5057: {  // position to the end of file
      const uint16_t r = FhPositEofD(f);
      if (r) return Fail(c, r, s->name);
      Bytes out = Reply(0x5154, 20);
      // An end of file at 0x100000005 goes out as 5 and then 1.
      Wr32(out, 12, static_cast<uint32_t>(f->endOfFile));
      Wr32(out, 16, static_cast<uint32_t>(f->endOfFile >> 32));
      return out;
    }
    case 0x5058: {  // FPOSIT
      if (q.size() < 28) break;
      uint64_t pos = 0, second = 0;
      // With byte 24 set the library is not asked for the second value; it stays 0 and the reply
      // still has its full 28 bytes.
      const int32_t r = FhFpositD(f, Rd32(q, 16), Rd32(q, 20), &pos, Byte(q, 24) ? nullptr : &second);
      if (r) return Fail(c, static_cast<uint32_t>(r), s->name);
      Bytes out = Reply(0x5152, 28);
      Wr32(out, 12, static_cast<uint32_t>(pos));
      Wr32(out, 16, static_cast<uint32_t>(pos >> 32));
      Wr32(out, 20, static_cast<uint32_t>(second));
      Wr32(out, 24, static_cast<uint32_t>(second >> 32));
      return out;
    }
    case 0x5059: {  // REPOSIT
      if (q.size() < 28) break;
      const int32_t r = FhRepositD(f, static_cast<uint64_t>(Rd64(q, 20)), Rd32(q, 16));
      if (r) return Fail(c, static_cast<uint32_t>(r), s->name);
      return Reply(0x5100, 16);
    }
    case 0x505A: {  // FLUSH
      const uint16_t r = FhFlushD(f);
      if (r) return Fail(c, r, s->name);
      return Reply(0x5100, 16);
    }
    case 0x505B: {  // UNLOCK
      const uint32_t r = FhUnlock(f);
      if (r) return Fail(c, r, s->name);
      return Reply(0x5100, 16);
    }
    case 0x5051: {  // CLOSE
      if (q.size() < 24) break;
      const uint8_t keep = Byte(q, 20);
      c.log("txt-close %s arg %u keep %u", s->name.c_str(), Rd32(q, 16), keep);
      // A keep-open close leaves the file open for the reopen.
      if (keep) return Reply(0x5100, 16);
      const int32_t r = VA_TxtClose(s->handle);
      // Dropped even if the close failed; s is gone from here on.
      gFiles.erase(Rd32(q, 12));
      if (r < 0) return c.error(0x4908, static_cast<uint32_t>(-r), "Close failed", "");
      return Reply(0x5100, 16);
    }
  }
  return c.error(kBadRequest, 2, "Bad file request", s->name);
}

// Logs the opcode and then the whole request as two hex digits a byte, so 0x5A becomes "5a" and a
// frame of 40 bytes gives 80 digits.
void LogRequest(const Ctx& c, uint32_t op) {
  std::string hex;
  hex.reserve(c.req.size() * 2);
  static const char kDigits[] = "0123456789abcdef";
  for (uint8_t b : c.req) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  c.log("req %04x %s", op, hex.c_str());
}

}  // namespace

// Locks the served files named by the handles and returns 0 or an error code. Unknown numbers are
// passed over, and if none is left there is nothing to lock and the result is 0.
uint32_t FilepiServed(const std::vector<uint32_t>& handles, bool allowRecordLocking) {
  if (zad::va::LazyStart() != 0) return 0x4981;
  UserData* u = pGlobalU;
  // Only one set of locks can be held at a time. Testing this before any link is set leaves the
  // chain of the set in force untouched.
  if (u->filepiList != nullptr) return 0x4980;
  // A handle that names no file open here holds nothing.
  std::vector<FCB*> fcbs;
  for (uint32_t id : handles) {
    auto it = gFiles.find(id);
    Served* s = nullptr;
    if (FCB* f = it == gFiles.end() ? nullptr : Fcb(id, it->second.kind, &s)) fcbs.push_back(f);
  }
  if (fcbs.empty()) return 0;
  // Each file is put at the front of the chain, so going backwards keeps the order given: for 1,
  // 2, 3 it links 3, then 2, then 1, and the chain reads 1, 2, 3.
  for (auto it = fcbs.rbegin(); it != fcbs.rend(); ++it) {
    (*it)->filepiLink = u->filepiList;
    u->filepiList = *it;
  }
  return FhFilepi(1, allowRecordLocking ? 1 : 0);
}

void UnFilepiServed() {
  // The user data is null while the library has not been started, so this may be called at any
  // time, also when nothing is locked.
  if (pGlobalU != nullptr && pGlobalU->filepiList != nullptr) FhUnFilepi();
}

// Returns false, with *reply untouched, only for an opcode outside the ranges below, so that the
// caller can deal with it elsewhere. In every other case it returns true and *reply holds an
// answer, which may be an error reply.
bool ServeFileOps(const std::string& dir, const Bytes& req, Bytes* reply, ErrorReplyFn error, LogFn log) {
  const uint32_t op = Rd32(req, 4);
  const bool text = op >= 0x5050 && op <= 0x505C;
  const bool isi = op >= 0x5040 && op <= 0x504B;
  const bool aam = op >= 0x5030 && op <= 0x503B;
  const bool list = op >= 0x5070 && op <= 0x5072;
  const bool file = (op >= 0x5060 && op <= 0x5063) || op == 0x506C;
  if (!text && !isi && !aam && !list && !file && op != 0x5079) return false;
  const Ctx c{req, error, log};
  // Logged before the library is started, so a request that fails at that point still shows in the
  // log.
  LogRequest(c, op);
  if (zad::va::LazyStart() != 0) {
    *reply = error(0x4981, 1, "Library not started", "");
    return true;
  }
  // The opens and prepares lie inside the opcode ranges of their families, so they are picked out
  // first; the family handlers look up a handle that such a request does not have. 0x5079 just
  // asks whether a handle is known. Whatever is left at the end is a text request.
  if (op == 0x5050 || op == 0x505C)
    *reply = TxtOpen(c, dir, op == 0x505C);
  else if (op == 0x5040)
    *reply = IsiOpen(c, dir);
  else if (op == 0x5030)
    *reply = AamOpen(c, dir);
  else if (op == 0x5049 || op == 0x504A)
    *reply = IsiPrep(c, dir, op == 0x504A);
  else if (op == 0x5039)
    *reply = AamPrep(c, dir);
  else if (aam)
    *reply = AamRequest(c, op);
  else if (list)
    *reply = ListRequest(c, op);
  else if (file)
    *reply = FileRequest(c, op);
  else if (isi)
    *reply = IsiRequest(c, op);
  else if (op == 0x5079)
    *reply = gFiles.count(Rd32(req, 12)) ? Reply(0x5100, 16) : error(0x4901, 9, "Unknown handle", "");
  else
    *reply = TxtRequest(c, op);
  return true;
}

}  // namespace dataman
