// AAMDEX commands: the header that options and key fields make, the
// refusals with their results and messages, the files the command creates,
// protects and removes, the "-i" display, "-r" rebuilds (also from 87
// headers and headers of the other byte order), and the command text of a
// header.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "index/aam/aam_format.h"
#include "tests/util_env.h"
#include "util/aamdex.h"
#include "util/cmd_internal.h"

namespace {

using zadtest::Exists;
using zadtest::Messages;
using zadtest::ReadFile;
using zadtest::WriteFile;
using namespace zad::aam;

// Runs AAMDEX commands in-process and judges them by three things: the result code, the messages,
// and the bytes of the files left in the scratch directory. SetUp writes a small data file, Aam
// runs one command line through FhAamIndex, and Header decodes the index that came out. The
// messages are cleared before each command, so a test has to check them before it runs the next
// one. Several tests chain commands, building an index first and then displaying or rebuilding it
// from its header.
class Aamdex : public zadtest::UtilTest {
 protected:
  void SetUp() override {
    UtilTest::SetUp();
    // Three records of 20 columns and a LF each make 63 bytes, the size later tests use to show
    // that the file was left alone.
    WriteFile(dir / "d.txt", "alpha bravo charlie \ndelta echo foxtrot  \ngolf hotel india    \n");
  }
  int32_t Aam(const std::string& command) {
    Messages().clear();
    // The command goes into a writable, NUL-terminated buffer, because FhAamIndex takes a char
    // pointer that isn't const.
    text_.assign(command.begin(), command.end());
    text_.push_back(0);
    return FhAamIndex(0, nullptr, text_.data(), nullptr, nullptr);
  }
  // Uses EXPECT because ASSERT can't return from a function that has a result, so the caller gets
  // a header back even after a failed check.
  AamHeader Header(const std::string& name) {
    const std::string bytes = ReadFile(dir / name);
    AamHeader h;
    DecodedHeader info;
    uint16_t detail = 0;
    EXPECT_GE(bytes.size(), kHeaderSize);
    EXPECT_EQ(DecodeAamHeader(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &h,
                              &info, &detail), 0);
    return h;
  }
};

TEST_F(Aamdex, OptionsMakeTheHeader) {
  ASSERT_EQ(Aam("d.txt,x.aam -n,m,q,y,u,w,o,d=#,p3='ph',1-5,x7-11,13"), 0) << AllMessages();
  const std::string bytes = ReadFile(dir / "x.aam");
  // Three records need just one block after the header.
  ASSERT_EQ(bytes.size(), kHeaderSize + kBlockBytes);
  const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
  EXPECT_EQ(std::string(bytes, 0, 4), "VAAM");
  uint16_t version;
  memcpy(&version, b + 4, 2);
  EXPECT_EQ(version, 0xFB04);
  EXPECT_EQ(b[6], 0x80 | 0x01 | 0x20);  // LF, upper case, append
  EXPECT_EQ(b[7], 2);
  // Two-byte fields are read low byte first here and below, so the expected values hold on a
  // little-endian machine.
  EXPECT_EQ(b[8] | b[9] << 8, 20);
  // Column 3 is stored counted from 0, giving 2; the length of 'ph' in the next check is 2 as
  // well.
  EXPECT_EQ(b[10] | b[11] << 8, 2);
  EXPECT_EQ(b[12], 2);
  EXPECT_EQ(b[13], '=');
  EXPECT_EQ(std::string(bytes, 14, 2), "ph");
  // One bit each for n, m, q and y; u and w went into the flag byte above instead.
  EXPECT_EQ(b[22], 0x01 | 0x02 | 0x04 | 0x08);
  EXPECT_EQ(b[23], 0);
  EXPECT_EQ(b[24], '#');
  // Columns are stored from 0 and the top bit marks an "x" key: x7-11 becomes 6 | 0x8000 with
  // length 5, and 13 becomes 12 with length 1. The zero length after them ends the list. Starts
  // lie at 32 and lengths at 224, 192 bytes apart, which is room for 96 two-byte entries.
  const uint16_t starts[] = {0, 6 | 0x8000, 12, 0}, lens[] = {5, 5, 1, 0};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(b[32 + 2 * i] | b[33 + 2 * i] << 8, starts[i]) << i;
    EXPECT_EQ(b[224 + 2 * i] | b[225 + 2 * i] << 8, lens[i]) << i;
  }
  // c_str() + 416 reads up to the first NUL, so this also checks that the stored name is
  // terminated. In the block that follows, all three records are in the record map although only
  // "alpha" matches p3='ph'; the selection doesn't thin out that map.
  EXPECT_EQ(std::string(bytes.c_str() + 416), "d.txt");
  // Three records in block 0.
  EXPECT_EQ(b[768], 0x07);
}

TEST_F(Aamdex, HeaderFlagsAndOsType) {
  // "v" sets the append bit along with its own (0x80 | 0x20 | 0x02 = 0xA2), and "s" sets both of
  // these plus 0x08. Adding v and w to s therefore changes nothing, while "w" alone gives 0xA0.
  struct Case {
    const char* options;
    uint8_t flags, os;
  } cases[] = {
      {"1-5", 0x80, 0}, {"v,1-5", 0xA2, 0}, {"s,1-5", 0xAA, 0}, {"w,1-5", 0xA0, 0},
      {"s,v,w,1-5", 0xAA, 0}, {"o=1,1-5", 0x80, 1}, {"o=2,1-5", 0x80, 2}, {"u,1-5", 0x81, 0},
  };
  // Each pass builds over the x.aam of the pass before, so an existing index is replaced.
  for (const Case& c : cases) {
    ASSERT_EQ(Aam(std::string("d.txt,x.aam -") + c.options), 0) << c.options << AllMessages();
    const std::string bytes = ReadFile(dir / "x.aam");
    EXPECT_EQ(static_cast<uint8_t>(bytes[6]), c.flags) << c.options;
    EXPECT_EQ(static_cast<uint8_t>(bytes[7]), c.os) << c.options;
  }
}

TEST_F(Aamdex, RefusalsGiveTheirResultAndMessage) {
  // An empty message means that only the result is checked. The cases separate bad syntax (-112)
  // from a well-formed key that is too large (-111), and a nine-character selection text is
  // refused where eight is the limit. "sub/d.txt" counts as the same name as "d.txt", although the
  // directories differ.
  struct Case {
    const char* command;
    int32_t rc;
    const char* message;
  } cases[] = {
      {"d.txt", -104, "The command line is incomplete.  Use -? option."},
      {"d.txt -n", -104, "The command line is incomplete.  Use -? option."},
      {"d.txt,x.aam,L0 -1-5", -108, "Invalid record length specification."},
      {"d.txt,x.aam,Q20 -1-5", -108, "Invalid record length specification."},
      {"d.txt,x.aam,L -1-5", -108, "Invalid record length specification."},
      {"d.txt -1-2-3", -112, "Invalid key specification syntax."},
      {"d.txt -5-3", -112, "Invalid key specification syntax."},
      {"d.txt -0-3", -112, "Invalid key specification syntax."},
      {"d.txt -x,1-3", -112, "Invalid key specification syntax."},
      {"d.txt -1x3", -112, "Invalid key specification syntax."},
      {"d.txt -d=\x01,1-3", -112, "Invalid key specification syntax."},
      {"d.txt -d,1-3", -112, "Invalid key specification syntax."},
      {"d.txt -p1='abcdefghi',1-3", -112, "Invalid key specification syntax."},
      {"d.txt -p1=abc,1-3", -112, "Invalid key specification syntax."},
      {"d.txt -p0='a',1-3", -112, "Invalid key specification syntax."},
      {"d.txt -1-3k", -112, "Invalid key specification syntax."},
      {"d.txt -1-40000", -111, "A key specification is too large."},
      {"d.txt -o=3,1-3", -159, "Invalid 'O' option value!"},
      {"x.aam -ix", -147, "The input line is too long."},
      {"d.txt,d.aam -?", -12, ""},
      {"d.txt,sub/d.txt -1-3", -126, "The Output file name can not be same as Input name."},
      {"nothere.txt,x.aam -q,1-3", -120, "Can't open source file nothere.txt"},
      {"missing.aam -i", -140, "Couldn't open .aam file missing.aam"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Aam(c.command), c.rc) << c.command;
    if (c.message[0]) {
      EXPECT_TRUE(Said(c.message)) << c.command << ": " << AllMessages();
    }
    // A refused command must leave no index behind, whether the refusal came from the command text
    // or from a missing data file.
    EXPECT_FALSE(Exists(dir / "x.aam")) << c.command;
  }
  // None of the refused commands may have written to the data file.
  EXPECT_EQ(ReadFile(dir / "d.txt").size(), 63u);
}

TEST_F(Aamdex, NinetySixKeysAndNoMore) {
  std::string keys;
  // Gives "1,2,...,96," with a comma at the end, which the first command accepts and to which the
  // second adds a 97th key.
  for (int i = 1; i <= 96; ++i) keys += std::to_string(i) + ",";
  // The data has 20 columns, so a record length of 200 needs "v".
  ASSERT_EQ(Aam("d.txt,x.aam,L200 -v," + keys), 0) << AllMessages();
  EXPECT_EQ(KeyCount(Header("x.aam")), 96);
  EXPECT_EQ(Aam("d.txt,y.aam,L200 -v," + keys + "97"), -148);
  EXPECT_TRUE(Said("Too many keys have been selected."));
  EXPECT_FALSE(Exists(dir / "y.aam"));
}

TEST_F(Aamdex, TheDataFileIsNeverTheIndex) {
  // The same file under another name, through a hard link and a symbolic link.
  ASSERT_EQ(link((dir / "d.txt").c_str(), (dir / "hard.aam").c_str()), 0);
  ASSERT_EQ(symlink((dir / "d.txt").c_str(), (dir / "soft.aam").c_str()), 0);
  struct stat before, after;
  // Taken after link(), because adding a hard link itself updates the change time of the inode.
  ASSERT_EQ(stat((dir / "d.txt").c_str(), &before), 0);
  for (const char* name : {"hard.aam", "soft.aam"}) {
    // Any negative result will do; what counts is that the data and the link both survive the
    // cleanup after the failure.
    EXPECT_LT(Aam(std::string("d.txt,") + name + " -1-5"), 0) << name;
    EXPECT_EQ(ReadFile(dir / "d.txt").size(), 63u) << name;
    EXPECT_TRUE(Exists(dir / name)) << name;
  }
  // The data file's mode is never touched to protect it.
  ASSERT_EQ(stat((dir / "d.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  // The change time moves even when a mode is changed and then put back, so it catches what
  // comparing st_mode alone would miss.
  EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
}

TEST_F(Aamdex, DataFilesCreatedEmptyOrRefused) {
  // A missing data file is created empty; with "L" the index is the header alone.
  ASSERT_EQ(Aam("new.txt,n.aam,L30 -1-5"), 0) << AllMessages();
  EXPECT_EQ(ReadFile(dir / "new.txt"), "");
  EXPECT_EQ(ReadFile(dir / "n.aam").size(), kHeaderSize);
  EXPECT_EQ(Header("n.aam").recordLen, 30);
  // Without "L" nothing gives the record length: the index and the created
  // data file go again.
  EXPECT_EQ(Aam("other.txt,o.aam -1-5"), -151);
  EXPECT_TRUE(Said("Null file must have record length on command line\n"));
  EXPECT_FALSE(Exists(dir / "o.aam"));
  EXPECT_FALSE(Exists(dir / "other.txt"));
  // An existing empty file is kept when the command fails.
  WriteFile(dir / "empty.txt", "");
  EXPECT_EQ(Aam("empty.txt,o.aam -1-5"), -151);
  EXPECT_TRUE(Exists(dir / "empty.txt"));
}

TEST_F(Aamdex, RecordsThatDoNotFitTheOptions) {
  // The message about variable-length records also appears on success: without "v" it explains the
  // refusal, with "v" it only informs. In the last case "b" lets a TAB count as one byte, so
  // "abcdefgh" and "efgh", TAB, "ijk" both have 8 and the file is one of fixed records.
  struct Case {
    const char* data;
    const char* options;
    int32_t rc;
    const char* message;
  } cases[] = {
      {"ab\tcd\nefghijkl\n", "1-5", -152, "Data file has variable length records and space compression.\n"},
      {"abcd\nefghijkl\n", "1-5", -152, "Data file has variable length records.\n"},
      {"abcd\nefghijkl\n", "v,1-5", 0, "Data file has variable length records.\n"},
      {"ab\tcd\nefgh\tijkl\n", "s,v,1-5", 0, "Data file has variable length records and space compression.\n"},
      {"abcdefgh\nefgh\tijk\n", "b,1-5", 0, "2 records, 0 deleted entries\n"},
  };
  for (const Case& c : cases) {
    WriteFile(dir / "r.txt", c.data);
    EXPECT_EQ(Aam(std::string("r.txt,r.aam -") + c.options), c.rc) << c.data;
    EXPECT_TRUE(Said(c.message)) << c.data << AllMessages();
    // The index exists exactly when the command succeeded, so one left by an earlier case must be
    // gone after a refusal.
    EXPECT_EQ(Exists(dir / "r.aam"), c.rc == 0) << c.data;
    EXPECT_EQ(Said("Data file is not in the correct format.  Aamdex file will be deleted.\n"),
              c.rc != 0) << c.data;
  }
}

TEST_F(Aamdex, DeletedRecordsBeforeTheRecordLengthIsKnown) {
  // Without "L" the leading NUL bytes cannot be counted in records: they
  // make the file one of variable-length records, refused without "v".
  WriteFile(dir / "r.txt", std::string("\0\0\0abcd\nefgh\n", 13));
  EXPECT_EQ(Aam("r.txt,r.aam -1-4"), -152);
  EXPECT_TRUE(Said("Data file record encountered with position invalid for fixed length records.\n"))
      << AllMessages();
  ASSERT_EQ(Aam("r.txt,r.aam -v,1-4"), 0) << AllMessages();
  const std::string bytes = ReadFile(dir / "r.aam");
  ASSERT_EQ(bytes.size(), kHeaderSize + kBlockBytes);
  // Records of 256 columns and the mark: both start in slot 0.
  EXPECT_EQ(static_cast<uint8_t>(bytes[8]) | static_cast<uint8_t>(bytes[9]) << 8, 256);
  // Each slot takes 257 bytes and the two records start at bytes 3 and 8, so one bit stands for
  // both.
  EXPECT_EQ(static_cast<uint8_t>(bytes[768]), 0x01);
}

TEST_F(Aamdex, RecordsBeyondTheRecordBuffer) {
  // Bytes read and TAB-expanded columns are both bounded.
  const std::string cases[] = {std::string(32767, 'a') + "\n", std::string(4100, '\t') + "\n"};
  for (const std::string& data : cases) {
    WriteFile(dir / "r.txt", "short\n" + data + "after\n");
    EXPECT_EQ(Aam("r.txt,r.aam -s,v,1-5"), -149) << data.size();
    EXPECT_TRUE(Said("\nA record longer than 32765 bytes was found.\n")) << AllMessages();
    EXPECT_TRUE(Said("WARNING!  AAMDEX failed.\n"));
    EXPECT_FALSE(Exists(dir / "r.aam"));
  }
  // A TAB expansion that fits is a record like any other.
  WriteFile(dir / "r.txt", "short\n" + std::string(4000, '\t') + "x\n");
  // 4000 TABs make 32000 columns and the "x" one more, which fits in the 32010 given.
  EXPECT_EQ(Aam("r.txt,r.aam,L32010 -s,v,1-5"), 0) << AllMessages();
}

TEST_F(Aamdex, EndOfRecordAndTheLastRecord) {
  // The expected map follows from slots of record length plus mark. In the case with mixed marks
  // CRLF decides, so a slot is 9 + 2 = 11 bytes; the records start at 0, 5 and 11 and fall into
  // slots 0, 0 and 1, giving 0x03. In the last case the five NULs fill one slot of 4 + 1, so the
  // live records are 1 and 2, giving 0x06.
  struct Case {
    const char* data;
    uint8_t eorBits;
    uint16_t recordLen;
    uint8_t map;
  } cases[] = {
      {"abcd\r\nefgh\r\n", 0x40, 4, 0x03},
      {"abcd\refgh\r", 0x00, 4, 0x03},
      {"abcd\n\refgh\n\r", 0xC0, 4, 0x03},
      {"abcd\nefgh\nijkl", 0x80, 4, 0x07},  // the last record without its mark
      {"abcd\nefgh\r\nijklmnopq\r\n", 0x40, 9, 0x03},  // the last mark decides
      {"\0\0\0\0\0abcd\nefgh\n", 0x80, 4, 0x06},  // a deleted record first
  };
  for (const Case& c : cases) {
    // strlen stops at once on data that starts with a NUL, so that case gets its length by hand: 5
    // NULs and two records of 5 bytes.
    WriteFile(dir / "r.txt", std::string(c.data, strlen(c.data) + (c.data[0] ? 0 : 5 + 10)));
    // The result isn't checked here; a missing index shows up as a size failure below.
    Aam("r.txt,r.aam,L" + std::to_string(c.recordLen) + " -b,1-4");
    const std::string bytes = ReadFile(dir / "r.aam");
    ASSERT_GE(bytes.size(), kHeaderSize + 1) << c.data << AllMessages();
    EXPECT_EQ(static_cast<uint8_t>(bytes[6]) & 0xC0, c.eorBits) << c.data;
    EXPECT_EQ(static_cast<uint8_t>(bytes[8]), c.recordLen) << c.data;
    EXPECT_EQ(static_cast<uint8_t>(bytes[768]), c.map) << c.data;
  }
}

TEST_F(Aamdex, ShowsTheStoredCommandOnLines) {
  std::string keys;
  // Makes the pairs "1-2,3-4,...,39-40,"; the last comma is then dropped.
  for (int i = 1; i <= 20; ++i) keys += std::to_string(2 * i - 1) + "-" + std::to_string(2 * i) + ",";
  keys.pop_back();
  ASSERT_EQ(Aam("d.txt,s.aam,L40 -n,u,v,d=#,p2#'lpha bra',x41-42," + keys), 0) << AllMessages();
  // -20 is what a display returns when it works; it doesn't mean failure, and the index must still
  // be there afterwards.
  EXPECT_EQ(Aam("s.aam -i"), -20);
  const std::string shown = AllMessages();
  // The display is put together from the header, not copied from the command typed: D comes first
  // and in upper case. Lines break only between key fields, with ":" in place of the comma.
  const std::string expected =
      "\nAAMDEX d.txt s.aam L40 -D=#,n,u,v,p2#'lpha bra',x41-42,1-2,3-4:\n"
      "5-6,7-8,9-10,11-12,13-14,15-16,17-18,19-20:\n"
      "21-22,23-24,25-26,27-28,29-30,31-32,33-34,35-36:\n"
      "37-38,39-40\n";
  EXPECT_NE(shown.find(expected), std::string::npos) << shown;
  EXPECT_TRUE(Exists(dir / "s.aam"));
}

TEST_F(Aamdex, RebuildsFromTheStoredCommand) {
  ASSERT_EQ(Aam("d.txt,s.aam,L20 -n,u,w,o,p1='a',1-5,x7-11,13-20"), 0) << AllMessages();
  const std::string first = ReadFile(dir / "s.aam");
  // New records, the same command.
  WriteFile(dir / "d.txt", "alpha bravo charlie \nalpine xray zulu    \n");
  // Only the index is named; the data file, record length and keys all come from its header.
  ASSERT_EQ(Aam("s.aam -r"), 0) << AllMessages();
  const std::string rebuilt = ReadFile(dir / "s.aam");
  // The header must come out the same although the data now has two records instead of three; the
  // change shows in the record map, 0x03 instead of 0x07.
  EXPECT_EQ(rebuilt.substr(0, kHeaderSize), first.substr(0, kHeaderSize));
  EXPECT_EQ(static_cast<uint8_t>(rebuilt[768]), 0x03);
  // Building the same command directly gives the same file.
  ASSERT_EQ(Aam("d.txt,t.aam,L20 -n,u,w,o,p1='a',1-5,x7-11,13-20"), 0);
  std::string direct = ReadFile(dir / "t.aam");
  EXPECT_EQ(direct.substr(kHeaderSize), rebuilt.substr(kHeaderSize));
}

TEST_F(Aamdex, OlderAndForeignHeadersAreRead) {
  ASSERT_EQ(Aam("d.txt,s.aam,L20 -u,1-5,7-11"), 0) << AllMessages();
  const std::string built = ReadFile(dir / "s.aam");
  AamHeader h = Header("s.aam");
  // Both files hold a header and no blocks at all, which is enough for "-i" and "-r" because
  // neither needs the old blocks.
  uint8_t swapped[kHeaderSize], old87[kHeader87Size];
  EncodeAamHeader(h, swapped, true);
  EncodeAamHeader87(h, old87, false);
  WriteFile(dir / "w.aam", std::string(reinterpret_cast<char*>(swapped), kHeaderSize));
  WriteFile(dir / "o.aam", std::string(reinterpret_cast<char*>(old87), kHeader87Size));
  for (const char* name : {"w.aam", "o.aam"}) {
    EXPECT_EQ(Aam(std::string(name) + " -i"), -20) << name << AllMessages();
    EXPECT_TRUE(Said(std::string("AAMDEX d.txt ") + name + " L20 -u,1-5,7-11\n")) << AllMessages();
    // The conversion message belongs to the 87 layout only; the header with swapped bytes is read
    // without it.
    EXPECT_EQ(Said("Converting from 8.x to 9.x format"), name[0] == 'o');
    // The rebuild writes the current layout in this machine's order.
    ASSERT_EQ(Aam(std::string(name) + " -r"), 0) << name << AllMessages();
    // The data file hasn't changed, so the rebuild must equal the first index byte for byte,
    // blocks included.
    EXPECT_EQ(ReadFile(dir / name), built) << name;
  }
  // As long as a real header, so it is refused for its content and not for its size.
  WriteFile(dir / "bad.aam", std::string(768, 'x'));
  EXPECT_EQ(Aam("bad.aam -i"), -141);
  EXPECT_TRUE(Said("Not a valid .aam file bad.aam"));
  std::string other = built;
  // Low byte first this is version 0xFA05 in place of 0xFB04. The rest of the header stays valid,
  // which separates -142 from the -141 above.
  other[4] = 0x05, other[5] = static_cast<char>(0xFA);
  WriteFile(dir / "ver.aam", other);
  EXPECT_EQ(Aam("ver.aam -r"), -142);
  EXPECT_TRUE(Said("Invalid version of file: ver.aam"));
  EXPECT_EQ(ReadFile(dir / "ver.aam"), other);
}

TEST_F(Aamdex, CommandTextOfAHeader) {
  // The header is filled in by hand, so fields can be combined without a data file. In the text,
  // stored columns go up by one (9 becomes p10, 20 becomes x21), the opts value 0x11 becomes
  // "n,z", and neither the '?' nor the append bit that comes with "v" is written out.
  AamHeader h;
  InitAamHeader(&h);
  h.recordLen = 80;
  h.dontCare = '?';
  h.flags = 0x80 | kHfVariable | kHfAppend;
  h.aamdexOpts = 0x11;
  h.osType = 2;
  h.primaryCol = 9;
  h.primaryLen = 8;
  h.primaryOp = '#';
  memcpy(h.primaryChars, "ABCDEFGH", 8);
  h.keyStart[0] = 0, h.keyLen[0] = 10;
  h.keyStart[1] = 20 | kKeyNotHashed, h.keyLen[1] = 1;
  uint8_t image[kHeaderSize];
  EncodeAamHeader(h, image);
  char out[100];
  ASSERT_EQ(FhAamCmdGetFileCommandLine(image, out, sizeof out), 0);
  EXPECT_STREQ(out, "L80 -n,z,v,o=2,p10#'ABCDEFGH',1-10,x21");
  // The full text needs 39 bytes with its NUL. 31 is exactly enough for the 30 characters of the
  // error text and its NUL, so the message still arrives whole.
  EXPECT_EQ(FhAamCmdGetFileCommandLine(image, out, 31), -2);
  EXPECT_STREQ(out, "Error: Command line too large!");
  // A running utility's command block is left alone.
  EXPECT_EQ(pCmdData, nullptr);
}

TEST_F(Aamdex, AManagerAddressGoesToTheDataManager) {
  // Calls FhAamIndex directly because Aam() passes null where the address goes. The command is
  // otherwise a good one, so a missing d.AAM shows that nothing was built locally instead.
  text_ = {'d', '.', 't', 'x', 't', ' ', '-', '1', 0};
  EXPECT_EQ(FhAamIndex(0, nullptr, text_.data(), "host:1", nullptr), zad::kErrDmTransport);
  EXPECT_FALSE(Exists(dir / "d.AAM"));
}

TEST_F(Aamdex, TerminalDefinitionGivesTheDefaultExtensions) {
  // The command overwrites these global defaults, so they are saved here and put back for the
  // tests that follow. The checks below are EXPECTs, which lets the test reach the restoring lines
  // even after a failure.
  char savedTxt[5], savedAam[5];
  memcpy(savedTxt, defTXT, 5);
  memcpy(savedAam, defAAM, 5);
  mkdir((dir / "sys").c_str(), 0777);
  std::string def(530, 0);
  def[512] = '.';
  // Byte 514 gives the length of the extensions, "dat" for data at 515 and "ind" for the index at
  // 525.
  def[514] = 3;
  memcpy(&def[515], "dat", 3);
  memcpy(&def[525], "ind", 3);
  WriteFile(dir / "sys/vt1.def", def);
  zadtest::EnvTable()["QOR_SYSTEM"] = dir / "sys";
  zadtest::EnvTable()["QOR_TERM"] = "vt1";
  WriteFile(dir / "plain.dat", "abcde\n");
  EXPECT_EQ(Aam("plain -1-5"), 0) << AllMessages();
  EXPECT_TRUE(Said("Aamdexing plain.dat into plain.ind\n")) << AllMessages();
  EXPECT_TRUE(Exists(dir / "plain.ind"));
  // Restored before the second run too; otherwise "dat" and "ind" from the first would still be in
  // place and would hide whether the defaults were kept.
  memcpy(defTXT, savedTxt, 5);
  memcpy(defAAM, savedAam, 5);
  // An extension longer than the fields hold keeps the defaults.
  def[514] = 4;
  WriteFile(dir / "sys/vt1.def", def);
  WriteFile(dir / "plain.TXT", "abcde\n");
  EXPECT_EQ(Aam("plain -1-5"), 0) << AllMessages();
  EXPECT_TRUE(Said("Aamdexing plain.TXT into plain.AAM\n")) << AllMessages();
  memcpy(defTXT, savedTxt, 5);
  memcpy(defAAM, savedAam, 5);
}

TEST_F(Aamdex, UpperCaseTranslationFile) {
  // One entry for each byte value, so the table must have 256 bytes; short.tbl lacks just the last
  // one and is refused.
  std::string table(256, 0);
  for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<char>(toupper(i));
  WriteFile(dir / "up.tbl", table);
  WriteFile(dir / "short.tbl", table.substr(0, 255));
  struct Case {
    const char* file;
    int32_t rc;
    const char* says;
  } cases[] = {
      {"up.tbl", 0, "AAM Uppercase translation: file = 'up.tbl'\n"},
      {"missing.tbl", -145, "Unable to open AAM Uppercase Translation File!"},
      {"short.tbl", -146, "AAM Uppercase Translation File error!"},
  };
  for (const Case& c : cases) {
    zadtest::EnvTable()["QOR_AAMUPPER"] = c.file;
    EXPECT_EQ(Aam("d.txt,u.aam -u,1-5"), c.rc) << c.file;
    EXPECT_TRUE(Said(c.says)) << AllMessages();
    // The file name is announced even when loading it fails, which tells the user which file was
    // meant.
    if (c.rc) {
      EXPECT_TRUE(Said(std::string("\nAAM Uppercase translation: file = '") + c.file + "'\n"));
    }
  }
  // Without "u" the table is loaded but not used.
  zadtest::EnvTable()["QOR_AAMUPPER"] = "up.tbl";
  EXPECT_EQ(Aam("d.txt,u.aam -1-5"), 0);
  EXPECT_TRUE(Said("AAM Uppercase translation: NOT USED\n"));
  // With the variable gone, "u" must still work and fall back to the built-in translation,
  // reported as DEFAULT.
  zadtest::EnvTable().erase("QOR_AAMUPPER");
  EXPECT_EQ(Aam("d.txt,u.aam -u,1-5"), 0);
  EXPECT_TRUE(Said("AAM Uppercase translation: DEFAULT\n"));
}

}  // namespace
