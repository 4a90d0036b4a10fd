// SORT and INDEX command texts: the parsed key table and options, the
// refusals with their results and messages, the driver's pre-options, and
// the file set-up on a temporary tree (same-file spellings, links, work
// files, in-place names, sequence and terminal definition files).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <array>
#include <string>
#include <vector>

#include "core/errors.h"
#include "index/isi/isi_format.h"
#include "tests/util_env.h"
#include "util/cmd_internal.h"

namespace {

using zadtest::Exists;
using zadtest::ReadFile;
using zadtest::WriteFile;

// Runs whole SORT and INDEX commands in a temporary directory and checks the result code, the
// messages, the files left behind and the parsed state. Run and RunIndex take the command text;
// afterwards pCmdData still holds the block of that run, so tests read its fields directly until
// the next run. The fixture supplies two small input files, and tests steer the surroundings
// through the environment table and through files, links and directories made beforehand. Relative
// names in the commands refer to the test directory.
class Command : public zadtest::UtilTest {
 protected:
  // The base class goes first because dir must exist before files are written. The lines of in.txt
  // are unsorted and add up to 20 bytes; those of data.txt are 10 characters each, which is why
  // many INDEX commands say L10. Some cases depend on these sizes.
  void SetUp() override {
    UtilTest::SetUp();
    WriteFile(dir / "in.txt", "bravo\nalpha\ncharlie\n");
    WriteFile(dir / "data.txt", "0123456789\nabcdefghij\n");
  }
  // The key table's entries (without the end marker) as (column, position, flags).
  std::vector<std::array<int, 3>> Keys() {
    std::vector<std::array<int, 3>> out;
    for (int i = 0; i < pCmdData->keyCount; ++i) {
      const KeySpecEntry& e = pCmdData->keys[i];
      // The key position is reported for key columns; a column that is merely tested by a
      // selection shows -1.
      out.push_back({e.column, (e.flags & zad::kKsKey) ? e.keyPos : -1, e.flags});
    }
    return out;
  }
};

// Some codes depend on the input or on the option order. "-f=7" fails because the 20 bytes of
// in.txt are no multiple of 7. "-1-5,3-8" shares columns 3 to 5. "-t r" conflicts, while "-r t" is
// a syntax error. INDEX refuses the falling range 5-3, which SORT accepts as a reversed key.
TEST_F(Command, RefusalsGiveTheirResultAndMessage) {
  struct Case {
    const char* command;
    bool sort;
    int32_t rc;
    const char* message;
  } cases[] = {
      {"in.txt", true, -104, "The command line is incomplete.  Use -? option."},
      {"in.txt,out.txt", true, -104, "The command line is incomplete.  Use -? option."},
      {"in.txt,out.txt -x", true, -104, "The command line is incomplete.  Use -? option."},
      {"in.txt,out.txt -1-5,3-8", true, -113, "Overlapping keys are not allowed."},
      {"in.txt,out.txt -1-2-3", true, -112, "Invalid key specification syntax."},
      {"in.txt,out.txt -1q", true, -112, "Invalid key specification syntax."},
      {"in.txt,out.txt -1-65535", true, -111, "A key specification is too large."},
      {"in.txt,out.txt -n oA 1-3", true, -128, "Conflicting key options."},
      {"in.txt,out.txt -oA oB 1-3", true, -128, "Conflicting key options."},
      {"in.txt,out.txt -s1=A p2=B 1", true, -118, "Invalid primary key information."},
      {"in.txt,out.txt -s=1='A' s2=B 1", true, -118, "Invalid primary key information."},
      {"in.txt,out.txt -s=1=A 1", true, -118, "Invalid primary key information."},
      {"in.txt -k 1-3", true, -132, "Output file not specified for tag file specification."},
      {"in.txt -t 1-3", true, -132, "Output file not specified for tag file specification."},
      {"in.txt -r\"1-3\" 1-3", true, -134,
       "Output file not specified for reformat file specification!"},
      {"in.txt,out.txt -r\"3-1\" 1", true, -130, "Invalid reformat specification syntax!"},
      {"in.txt,out.txt -r\"1-3,'ab\" 1", true, -130, "Invalid reformat specification syntax!"},
      {"in.txt,out.txt -t r\"1\" 1", true, -128, "Conflicting key options."},
      {"in.txt,out.txt -r\"1\" t 1", true, -112, "Invalid key specification syntax."},
      {"in.txt,out.txt -k t 1", true, -112, "Invalid key specification syntax."},
      {"in.txt,out.txt -f 1-3", true, -133, "Options '-f or -g' require record length specification."},
      {"in.txt,out.txt -f=7 1-3", true, -127, "Record size not valid for file length found."},
      {"none.txt,out.txt -1", true, -120, "Can't open source file "},
      {"in.txt,out.txt,,missing.seq -1", true, -117, "Can't open sort sequence file "},
      {"data.txt,idx -c=3 u", false, -128, "Conflicting key options."},
      {"data.txt,idx -u c", false, -128, "Conflicting key options."},
      {"data.txt,idx -c=2", false, -171, "Invalid compact option!"},
      {"data.txt,idx -m9 1-3", false, -129, "Invalid Max sector fill percent specification"},
      {"data.txt,idx -m9x 1-3", false, -129, "Invalid Max sector fill percent specification"},
      {"data.txt,idx -5-3", false, -112, "Invalid key specification syntax."},
      {"data.txt,idx -1-3 u", false, -136, "Uppercase option must be given prior to key specifications."},
      {"data.txt,idx,L0 -1", false, -108, "Invalid record length specification."},
      {"data.txt,idx,L -1", false, -108, "Invalid record length specification."},
      {"data.txt,idx,L12x -1", false, -108, "Invalid record length specification."},
      {"data.txt,idx,X80 -1", false, -108, "Invalid record length specification."},
      {"data.txt,idx -o=3 1", false, -159, "Invalid 'O' option value!"},
      {"data.txt,idx,L10 -f=8 1", false, -137, "Conflicting record length specifications."},
      {"data.txt,idx,L10 -f v 1", false, -124, "Conflicting utility options specified. (f, s, & v)."},
      {"data.txt,data.txt -1", false, -126, "The Output file name can not be same as Input name."},
      {"data.txt,idx -1", false, -106, "Can't create output file "},
  };
  // The last case needs an index that cannot be created.
  mkdir((dir / "idx.ISI").c_str(), 0777);
  // The directory idx.ISI is in place for the whole loop, so an INDEX case with another code than
  // -106 was refused before its output was created.
  for (const Case& c : cases) {
    EXPECT_EQ(Run(c.command, c.sort), c.rc) << c.command;
    EXPECT_TRUE(Said(std::string(c.message))) << c.command << ": " << AllMessages();
    // A refusal must not leave an output file, not even an empty one.
    EXPECT_FALSE(Exists(dir / "out.txt")) << c.command;
  }
  EXPECT_EQ(ReadFile(dir / "in.txt"), "bravo\nalpha\ncharlie\n");
}

TEST_F(Command, IndexKeySegmentsAndSelectionsHaveLimits) {
  std::string specs;
  // Columns 1, 3, 5 up to 61: 31 separate single-column segments, none touching its neighbour.
  for (int i = 0; i < 31; ++i) specs += " " + std::to_string(2 * i + 1);
  RunIndex("data.txt,idx,L10 -" + specs);
  // The 31st specification is column 2 * 30 + 1 = 61, stored counting from 0. The result of this
  // run is not checked, since the parsed segments are what matters.
  EXPECT_EQ(pCmdData->segments[30][0], 60);
  // Column 70 would be the 32nd segment and is refused.
  EXPECT_EQ(RunIndex("data.txt,idx,L10 -" + specs + " 70"), -115);
  EXPECT_TRUE(Said("Cannot use more than 32 key specifications!"));

  std::string sel;
  for (int i = 0; i < 10; ++i) sel += " p" + std::to_string(i + 1) + "=x";
  // Ten selections are taken, and the trailing 11 is the key; the next run adds an eleventh
  // selection and is refused.
  RunIndex("data.txt,idx,L10 -" + sel + " 11");
  EXPECT_EQ(pCmdData->indexSelCount, 10);
  EXPECT_EQ(RunIndex("data.txt,idx,L10 -" + sel + " p11=x 12"), -135);
  EXPECT_TRUE(Said("Cannot use more than 10 'P' option parameters!"));
}

TEST_F(Command, KeyTableFollowsTheSpecifications) {
  using K = std::vector<std::array<int, 3>>;
  // Short names for the flag bits, so that each expected entry below fits on one line.
  constexpr int kKey = zad::kKsKey, kDesc = zad::kKsDesc, kUp = zad::kKsUpper,
                kSig = zad::kKsSigned, kLast = zad::kKsLastSigned, kOff = zad::kKsOffset,
                kEq = zad::kKsEq, kNe = zad::kKsNotEq;
  struct Case {
    const char* options;
    K keys;
  } cases[] = {
      {"5-3", {{2, 2, kKey}, {3, 1, kKey}, {4, 0, kKey}}},
      {"3-3", {{2, 0, kKey}}},
      {"4,1-2", {{0, 1, kKey}, {1, 2, kKey}, {3, 0, kKey}}},
      {"d 1-2 a 5", {{0, 0, kKey | kDesc}, {1, 1, kKey | kDesc}, {4, 2, kKey}}},
      {"u 1 l 2", {{0, 0, kKey | kUp}, {1, 1, kKey}}},
      {"n 1-3", {{0, 0, kKey | kSig}, {1, 1, kKey | kSig}, {2, 2, kKey | kSig | kLast}}},
      {"oA 1-2 3", {{0, 0, kKey | kOff}, {1, 1, kKey}, {2, 2, kKey}}},
      {"s3=A 1-3", {{0, 0, kKey}, {1, 1, kKey}, {2, 2, kKey | kEq}}},
      {"s2#\" \" 5", {{1, -1, kNe}, {4, 0, kKey}}},
  };
  // Entries stand in column order, counted from 0, while the second number is the place in the
  // key. "4,1-2" therefore lists columns 0, 1, 3 with places 1, 2, 0, and "5-3" gives column 4
  // place 0. Option d holds until a, but oA marks just the first column after it. n marks its last
  // column as well. A selection on a key column adds its flag to that entry; on another column it
  // gets an entry of its own.
  for (const Case& c : cases) {
    Run(std::string("in.txt,out.txt -") + c.options);
    EXPECT_EQ(Keys(), c.keys) << c.options;
    // The end marker sits right behind the counted entries and is not part of keyCount.
    EXPECT_EQ(pCmdData->keys[pCmdData->keyCount].keyPos, zad::kKeyEnd) << c.options;
  }
  Run("in.txt,out.txt -oA 1-2");
  // The offset is stored one higher than the character given.
  EXPECT_EQ(pCmdData->keys[0].offset, 'A' + 1);
  Run("in.txt,out.txt -s2#\" \" 5");
  // The quotes are taken off: the blank between them is the value to compare with.
  EXPECT_EQ(pCmdData->keys[0].match, ' ');
  EXPECT_EQ(pCmdData->selCount, 1);
}

TEST_F(Command, SelectionExpressionOwnsItsLastColumn) {
  // Three tests: column 5 at least M and below T, or column 1 equal to X. The 2 after the blank is
  // the sort key, not part of the expression.
  Run("in.txt,out.txt -s=5>='M'&5<'T'|1='X' 2");
  const CmdBlock* b = pCmdData;
  EXPECT_EQ(b->selKind, zad::kSelDropExpr);
  // The kind tells how an entry is linked: 1 for the first test, 2 after "&", 3 after "|", and 4
  // for the entry that closes the list.
  ASSERT_EQ(b->popt[0].kind, 1);
  EXPECT_EQ(b->popt[1].kind, 2);
  EXPECT_EQ(b->popt[2].kind, 3);
  EXPECT_EQ(b->popt[3].kind, 4);
  // Operator codes: ">=" is stored as 6 and "<" as 1. Columns count from 0, so column 1 becomes 0.
  EXPECT_EQ(b->popt[0].op, 6u);
  EXPECT_EQ(b->popt[1].op, 1u);
  EXPECT_EQ(b->popt[2].column, 0u);
  // Columns 1 and 5 are tested; 5 is the owner with the "=" test; 2 is the key.
  ASSERT_EQ(b->keyCount, 3);
  EXPECT_EQ(b->keys[0].flags, zad::kKsExpr);
  EXPECT_EQ(b->keys[1].flags, zad::kKsKey);
  EXPECT_EQ(b->keys[2].column, 4);
  EXPECT_EQ(b->keys[2].flags, zad::kKsExpr | zad::kKsEq);
}

TEST_F(Command, IndexOptionsSetTheirFields) {
  RunIndex("data.txt,idx,L11 -u n0 m75 o=1 z 1-3 p5=\"x\" p2#y 8");
  const CmdBlock* b = pCmdData;
  EXPECT_EQ(b->recLenOption, 11u + 1);  // the end-of-record byte is added
  EXPECT_EQ(b->fillPercent, 75u);
  EXPECT_EQ(b->header2Flag, 8);
  EXPECT_TRUE(b->noDups && b->logDups && b->skipDups && !b->silentSkip);
  EXPECT_EQ(b->nameOnly, 1);
  // Range 1-3 is stored as 0 and 3, and the single column 8 starts at 7.
  EXPECT_EQ(b->segments[0][0], 0);
  EXPECT_EQ(b->segments[0][1], 3);
  EXPECT_EQ(b->segments[1][0], 7);
  // The selection image is kept in column order.
  ASSERT_EQ(b->indexSelCount, 2);
  // Four bytes for each selection: the column as written, counted from 1, a zero, the test flag
  // and the character. p5 was given first, yet column 2 leads.
  const uint8_t image[8] = {2, 0, zad::kKsNotEq, 'y', 5, 0, zad::kKsEq, 'x'};
  EXPECT_EQ(memcmp(b->selImage, image, 8), 0);
  // The command must be kept exactly as typed, quotes included, although splitting replaces quotes
  // in the text it works on. An index can later show or repeat its stored command.
  EXPECT_EQ(std::string(b->storedCmd),
            std::string("data.txt,idx,L11 -u n0 m75 o=1 z 1-3 p5=\"x\" p2#y 8"));
  RunIndex("data.txt,idx,L11 -n$ s 1");
  // The opposite of the first command: duplicates are skipped silently instead of being logged.
  EXPECT_TRUE(pCmdData->skipDups && pCmdData->silentSkip && !pCmdData->logDups);
  EXPECT_TRUE(pCmdData->optS && pCmdData->optV && pCmdData->optW && !pCmdData->sectorMode);
}

TEST_F(Command, HelpAndEmptyCommands) {
  // Help asked for ahead of the file names ends the run with -12, whereas a "?" among the key
  // options gives 1. An empty command counts as the first kind, but pre-options without file names
  // are an incomplete command.
  EXPECT_EQ(Run("-? in.txt,out.txt -1"), -12);
  EXPECT_FALSE(Exists(dir / "out.txt"));
  EXPECT_EQ(Run("in.txt,out.txt -1 ?"), 1);
  EXPECT_EQ(Run("-d -m2000000"), -104);
  EXPECT_TRUE(Said("The command line is incomplete.  Use -? option."));
  EXPECT_EQ(Run(""), -12);
}

TEST_F(Command, MemoryAndTrainPreOptions) {
  Run("-m1048576 -t16383 in.txt,out.txt -1");
  // This value is accepted without a message; the 2000000 further down is announced.
  EXPECT_FALSE(Said("Max memory set to"));
  EXPECT_TRUE(Said("Max sort trains set to 16383.\n"));
  EXPECT_EQ(pCmdData->trainLimit, 16383);
  Run("-t16384 in.txt,out.txt -1");
  // 16384 is one above the largest accepted value, so the default stays. The 16383 of the run
  // before must not carry over.
  EXPECT_EQ(pCmdData->trainLimit, 20000);
  EXPECT_TRUE(Said("Limit of 20000 kept."));
  Run("-m2000000 in.txt,out.txt -1");
  EXPECT_TRUE(Said("Max memory set to 2000000.\n"));
  // Too little memory for two items per train is raised to a floor.
  Run("-m10 in.txt,out.txt -1");
  EXPECT_GE(pCmdData->memLimit, 8192u);
  EXPECT_GE(pCmdData->itemsPerTrain, 2u);
}

TEST_F(Command, IniNameGetsAnExtensionWhenItHasNone) {
  const std::pair<const char*, const char*> cases[] = {
      {"-i cfg", "cfg.ini"},
      {"-idir.d/cfg", "dir.d/cfg.ini"},
      {"-i cfg.txt", "cfg.txt"},
      {"-i\"my cfg\"", "my cfg.ini"},
  };
  // Just the last part of the path decides: the dot in "dir.d/cfg" belongs to the directory, so
  // .ini is still added. The files need not exist, since the name alone is checked.
  for (auto [opt, name] : cases) {
    Run(std::string(opt) + " in.txt,out.txt -1");
    EXPECT_STREQ(pCmdData->iniName, name) << opt;
  }
  // A word that starts with '-' is not taken as the file name, so -i has no parameter. A name of
  // 300 characters ends with the same code.
  EXPECT_EQ(Run("-i -d in.txt,out.txt -1"), -11);
  EXPECT_TRUE(Said("Invalid parameter for -i option!\n"));
  EXPECT_EQ(Run("-i" + std::string(300, 'c') + " in.txt,out.txt -1"), -11);
}

TEST_F(Command, IniFileAnswersVariablesFirst) {
  // The file's TMPDIR has to win over the one in the environment table. The directory is created
  // next because the run makes its work files there.
  WriteFile(dir / "u.ini", "[environment]\nTMPDIR=" + dir / "itmp" + "\n");
  mkdir((dir / "itmp").c_str(), 0777);
  Run("-d -i " + dir / "u.ini" + " in.txt,out.txt -1");
  EXPECT_TRUE(Said("Using INI file: '" + dir / "u.ini" + "'\n"));
  EXPECT_EQ(std::string(pCmdData->tmpPath), dir / "itmp");
}

TEST_F(Command, LogPreOption) {
  Run("-l run.log in.txt,out.txt -1");
  const std::string log = ReadFile(dir / "run.log");
  EXPECT_NE(log.find(" SORT "), std::string::npos) << log;
  EXPECT_NE(log.find("Sorting "), std::string::npos) << log;
  // The second run names the same log, and the file must grow: it is appended to, not started
  // afresh.
  Run("-q run.log in.txt,out.txt -1");
  EXPECT_GT(ReadFile(dir / "run.log").size(), log.size());
  // A name that begins with '-' opens no log and is used up.
  const int32_t rc = Run("-l -d in.txt,out.txt -1");
  // Since "-d" was used up as the log name, it does not switch debug on. This must be read before
  // the next Run, which fills the block anew.
  EXPECT_FALSE(pCmdData->debug);
  EXPECT_EQ(rc, Run("in.txt,out.txt -1"));
  EXPECT_FALSE(Exists(dir / "-d"));
}

TEST_F(Command, ManagerAddressGoesToTheDataManagerOnly) {
  // The text is a writable array, not a literal, because the call takes it through a non-const
  // pointer.
  std::vector<char> text{'i', 'n', ' ', '-', '1', 0};
  // With a manager address the command is not run here: the result is the transport error, no
  // block is left and no message appears, as a local run of this incomplete command would give.
  EXPECT_EQ(FhSortIndex(0, nullptr, text.data(), "host:3934", nullptr, 1), zad::kErrDmTransport);
  EXPECT_EQ(pCmdData, nullptr);
  EXPECT_TRUE(zadtest::Messages().empty());
}

TEST_F(Command, SameFileSpellingsAreRefusedBeforeAnythingIsCreated) {
  symlink((dir / "in.txt").c_str(), (dir / "link.txt").c_str());
  mkdir((dir / "sub").c_str(), 0777);
  // Five ways to reach one file. Comparing names would miss the link and the paths with "." or
  // "..", so the files themselves have to be compared.
  const std::string outputs[] = {"in.txt", "./in.txt", dir / "in.txt", "link.txt",
                                 "sub/../in.txt"};
  for (const std::string& out : outputs) {
    EXPECT_EQ(Run("in.txt," + out + " -1"), -126) << out;
    EXPECT_EQ(ReadFile(dir / "in.txt"), "bravo\nalpha\ncharlie\n") << out;
  }
  // The INDEX output is a link to its own data file; opening it for writing would empty the data.
  symlink((dir / "data.txt").c_str(), (dir / "dlink.ISI").c_str());
  EXPECT_EQ(RunIndex("data.txt,dlink.ISI,L10 -1"), -126);
  EXPECT_EQ(ReadFile(dir / "data.txt"), "0123456789\nabcdefghij\n");
  // The duplicate-key file may not be the data file either.
  symlink((dir / "data.txt").c_str(), (dir / "dup.ERR").c_str());
  EXPECT_EQ(RunIndex("data.txt,dup,L10 -e 1"), -126);
  EXPECT_EQ(ReadFile(dir / "data.txt"), "0123456789\nabcdefghij\n");
  // No work files either: the refusals come before the temporary files are made.
  EXPECT_TRUE(zadtest::DirEntries(tmp).empty());
}

TEST_F(Command, WorkFilesAreMadeInTheTemporaryDirectory) {
  // Debug keeps them: two private files from the template.
  Run("-d in.txt,out.txt -1");
  std::vector<std::string> names = zadtest::DirEntries(tmp);
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& n : names) {
    EXPECT_EQ(n.substr(0, 5), "dsort");
    // "dsort" and six characters filled in from the template.
    EXPECT_EQ(n.size(), 11u);
    struct stat st;
    ASSERT_EQ(stat((tmp + "/" + n).c_str(), &st), 0);
    // Work files hold copies of the user's data, so no one but the owner may read them.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Removed by hand because the next check expects an empty directory.
  for (const std::string& n : names) unlink((tmp + "/" + n).c_str());
  // A trailing '/' is dropped; without debug nothing stays behind.
  zadtest::EnvTable()["TMPDIR"] = tmp + "/";
  Run("in.txt,out.txt -1");
  EXPECT_EQ(std::string(pCmdData->tmpPath), tmp);
  EXPECT_TRUE(zadtest::DirEntries(tmp).empty());
  // The third field names the directory.
  mkdir((dir / "t3").c_str(), 0777);
  // The third field takes precedence over TMPDIR, which still names the other directory.
  Run("-d in.txt,out.txt," + dir / "t3" + " -1");
  EXPECT_EQ(zadtest::DirEntries(dir / "t3").size(), 2u);
  // A directory name that leaves no room for the template is refused.
  zadtest::EnvTable()["TMPDIR"] = "/" + std::string(250, 'd');
  EXPECT_EQ(Run("in.txt,out.txt -1"), -110);
  EXPECT_TRUE(Said("One of the temporary files could not be opened."));
}

TEST_F(Command, InPlaceOutputTakesTheFirstFreeName) {
  WriteFile(dir / "dsort.000", "someone else's");
  // A link to a file that does not exist. The name still counts as taken; creating through it
  // would make "elsewhere", which is checked below.
  symlink((dir / "elsewhere").c_str(), (dir / "dsort.001").c_str());
  Run("in.txt -1");
  EXPECT_EQ(ReadFile(dir / "dsort.000"), "someone else's");
  EXPECT_FALSE(Exists(dir / "elsewhere"));
  const std::string out = pCmdData->outName;
  // The last nine characters are the file name; 000 and 001 are in use, so the search ends at 002.
  EXPECT_EQ(out.substr(out.size() - 9), "dsort.002");
}

TEST_F(Command, EmptyInput) {
  WriteFile(dir / "empty.txt", "");
  EXPECT_EQ(Run("empty.txt,out.txt -1"), 0);
  EXPECT_TRUE(Exists(dir / "out.txt"));
  EXPECT_EQ(ReadFile(dir / "out.txt"), "");
  EXPECT_TRUE(Said("Input file is null.  Creating null output file."));
  // Without an output name there is nothing to produce, so no in-place file may remain beside the
  // empty input.
  EXPECT_EQ(Run("empty.txt -1"), 0);
  EXPECT_FALSE(Exists(dir / "dsort.000"));
  EXPECT_TRUE(zadtest::DirEntries(tmp).empty());
}

TEST_F(Command, SequenceFile) {
  std::string seq(512, 0);
  // Only the second half of the 512 bytes is filled, with the reversed order. That seqTable[0] is
  // 255 shows that the table comes from there and not from the zeros before it.
  for (int i = 0; i < 256; ++i) seq[256 + i] = static_cast<char>(255 - i);
  WriteFile(dir / "vorsort.seq", seq);
  // The fourth field ends in '/', so it names a directory, and vorsort.seq is looked for in it.
  // The third field is left empty.
  Run("in.txt,out.txt,," + dir.path() + "/ -1");
  EXPECT_TRUE(Said("Using Alternate Sort Sequence File\n"));
  EXPECT_EQ(pCmdData->seqLoaded, 1);
  EXPECT_EQ(pCmdData->seqTable[0], 255);
  EXPECT_EQ(pCmdData->seqTable[255], 0);
  // One byte short of the required length; a partly filled table must not be used.
  WriteFile(dir / "short.seq", std::string(511, 'x'));
  EXPECT_EQ(Run("in.txt,out.txt,,short.seq -1"), -117);
  EXPECT_TRUE(Said("shorter than 512 bytes"));
}

TEST_F(Command, TerminalDefinitionFile) {
  // The default extensions are globals that outlive the block, so this test has to restore them
  // for later tests. Five bytes hold the dot, three letters and the NUL.
  char savedTxt[5], savedIsi[5];
  memcpy(savedTxt, defTXT, 5);
  memcpy(savedIsi, defISI, 5);
  mkdir((dir / "sys").c_str(), 0777);
  std::string def(530, 0);
  def[512] = '.';
  // The length of the data file extension, whose letters follow from 515 on; the index extension
  // starts at 520.
  def[514] = 3;
  memcpy(&def[515], "dat", 3);
  memcpy(&def[520], "idx", 3);
  WriteFile(dir / "sys/vt1.def", def);
  chmod((dir / "sys/vt1.def").c_str(), 0444);  // read, never written
  // The file is found as QOR_SYSTEM, a slash, QOR_TERM and ".def".
  zadtest::EnvTable()["QOR_SYSTEM"] = dir / "sys";
  zadtest::EnvTable()["QOR_TERM"] = "vt1";
  WriteFile(dir / "plain.dat", "x\n");
  // Neither name has an extension: "plain" receives the new data extension, and the empty second
  // field takes the input's name with the index extension.
  RunIndex("plain,,L2 -1");
  EXPECT_STREQ(defTXT, ".dat");
  EXPECT_STREQ(defISI, ".idx");
  EXPECT_STREQ(pCmdData->inName, "plain.dat");
  EXPECT_STREQ(pCmdData->outName, "plain.idx");
  // Restored before the second run, so that its check compares with the original defaults.
  memcpy(defTXT, savedTxt, 5);
  memcpy(defISI, savedIsi, 5);
  // An extension longer than three characters is not taken.
  def[514] = 4;
  // The file was made read-only above and must be writable again before its contents are replaced.
  chmod((dir / "sys/vt1.def").c_str(), 0644);
  WriteFile(dir / "sys/vt1.def", def);
  Run("in.txt,out.txt -1");
  EXPECT_STREQ(defTXT, savedTxt);
  EXPECT_TRUE(Said("the default extensions stay"));
}

// A current-layout and an 87-layout header with a stored command.
std::string IsiHeader(bool current, const std::string& data, const std::string& command) {
  // The zero fill also ends the name and the command, which are copied without a NUL.
  std::string h(1024, 0);
  // Both layouts begin with two identifying bytes but keep the data name and the command at
  // different offsets.
  if (current) {
    h[zad::hdr::kVersion] = 0x03;
    h[zad::hdr::kVersion + 1] = static_cast<char>(0xFC);
    memcpy(&h[zad::hdr::kDataName], data.data(), data.size());
    memcpy(&h[zad::hdr::kCommand], command.data(), command.size());
  } else {
    h[zad::hdr87::kTag] = 0x02;
    h[zad::hdr87::kTag + 1] = static_cast<char>(0xFD);
    memcpy(&h[zad::hdr87::kDataName], data.data(), data.size());
    memcpy(&h[zad::hdr87::kCommand], command.data(), command.size());
  }
  return h;
}

TEST_F(Command, IndexShowsTheStoredCommand) {
  WriteFile(dir / "cur.ISI", IsiHeader(true, "data.txt", "data.txt,cur.ISI,L10 -1-4"));
  WriteFile(dir / "old.ISI", IsiHeader(false, "old.txt", "old.txt,old.ISI,L10 -2"));
  // Counted before the runs, so that an index file left open by the display shows as a difference.
  const int fds = zadtest::OpenDescriptors();
  // "cur" gets its extension added, and no data name is needed: it is taken from the header, as
  // the inName check shows.
  EXPECT_EQ(RunIndex("cur -i"), 0);
  EXPECT_TRUE(Said("\nvorindex data.txt,cur.ISI,L10 -1-4\n"));
  EXPECT_STREQ(pCmdData->inName, "data.txt");
  EXPECT_EQ(zadtest::OpenDescriptors(), fds);
  EXPECT_EQ(RunIndex("old.ISI -i"), 0);
  EXPECT_TRUE(Said("\nConverting from 8.x to 9.x format\n"));
  EXPECT_TRUE(Said("\nvorindex old.txt,old.ISI,L10 -2\n"));
  EXPECT_STREQ(pCmdData->inName, "old.txt");
  WriteFile(dir / "bad.ISI", std::string(1024, 'x'));
  // Three different failures: a header with neither pair of identifying bytes gives -102, a valid
  // header with an empty command -103, and a missing index file -101.
  EXPECT_EQ(RunIndex("bad -i"), -102);
  EXPECT_TRUE(Said("Not a valid .isi file "));
  WriteFile(dir / "none.ISI", IsiHeader(true, "data.txt", ""));
  EXPECT_EQ(RunIndex("none -i"), -103);
  EXPECT_EQ(RunIndex("missing -i"), -101);
  EXPECT_TRUE(zadtest::DirEntries(tmp).empty());
}

TEST_F(Command, IndexCreatesAMissingDataFileAndDeletesItOnFailure) {
  // The missing data file is created empty, so no record length can be found in it. Both new files
  // must be gone after the failure.
  EXPECT_EQ(RunIndex("new.txt,new -1"), -160);
  EXPECT_TRUE(Said("Unable to determine record length for fixed record length file: "));
  EXPECT_FALSE(Exists(dir / "new.txt"));
  EXPECT_FALSE(Exists(dir / "new.ISI"));
  // With q a missing data file is an error of its own and is not created.
  EXPECT_EQ(RunIndex("new.txt,new -q 1"), -120);
  EXPECT_FALSE(Exists(dir / "new.txt"));
}

TEST_F(Command, EndOfRecordKindAndRecordLength) {
  struct Case {
    const char* data;
    int32_t kind;
    uint8_t len, first, second;
    uint32_t recordLength;
  } cases[] = {
      {"abc\ndef\n", 2, 1, '\n', 0, 4},
      {"abc\r\ndefg\r\n", 1, 2, '\r', '\n', 6},
      {"ab\rcd\r", 0, 1, '\r', 0, 3},
      {"ab\n\rcde\n\r", 3, 2, '\n', '\r', 5},
      {"abcdef", 4, 1, '\n', 0, 0},
      {"", 4, 1, '\n', 0, 0},
      {"xy\nabc", 2, 1, '\n', 0, 3},
  };
  // The record length is the longest line with its end-of-record bytes: "defg" and CR LF make 6.
  // Without any end of record it is 0. In "xy\nabc" the unfinished last line does not raise it to
  // 4.
  for (const Case& c : cases) {
    WriteFile(dir / "eor.txt", c.data);
    RunIndex("-d eor.txt,eor -1");
    static const char* kText[] = {"CR.", "CRLF.", "LF.", "LFCR.", "OS DEFAULT (LF)'."};
    // Cases of length 0 skip the end-of-record checks, and just the length is compared.
    if (c.recordLength) {
      EXPECT_TRUE(Said(std::string("Expected End of Record for data file is ") + kText[c.kind]))
          << c.data << AllMessages();
      EXPECT_EQ(pCmdData->eorLen, c.len) << c.data;
      EXPECT_EQ(pCmdData->eor1, c.first) << c.data;
      EXPECT_EQ(pCmdData->eor2, c.second) << c.data;
    }
    EXPECT_EQ(pCmdData->recordLength, c.recordLength) << c.data;
  }
}

}  // namespace

namespace {

TEST_F(Command, ArgumentVectorForm) {
  const std::string log = dir / "vec.log";
  // Files and keys come as separate arguments here instead of one comma-separated text; the first
  // one is the command name.
  std::vector<std::string> args = {"vorindex", "-l" + log, "-x", dir / "in.txt", dir / "out.txt",
                                   "-1-3"};
  std::vector<char*> argv;
  // The pointers lead into the strings, so args must not change or go away before the call
  // returns.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  EXPECT_EQ(FhSortIndex(static_cast<int32_t>(args.size()), argv.data(), nullptr, nullptr, nullptr, 1), 0)
      << AllMessages();
  EXPECT_EQ(gCmdLine, nullptr);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "alpha\nbravo\ncharlie\n");
  const std::string echoed = ReadFile(log);
  // The log's first line repeats the arguments, each followed by a blank, hence the blank before
  // the line end.
  EXPECT_EQ(echoed.substr(0, echoed.find('\n') + 1),
            "vorindex -l" + log + " -x " + dir / "in.txt" + " " + dir / "out.txt" + " -1-3 \n");
  EXPECT_NE(echoed.find("3 records\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("Start time = "), std::string::npos) << echoed;
}

}  // namespace

namespace {

TEST_F(Command, IndexRunsTheStoredCommandAgain) {
  WriteFile(dir / "cur.ISI", IsiHeader(true, "data.txt", "data.txt,cur.ISI,L10 -u 1-4 7"));
  // -r reads the command from the index header and carries it out, where -i merely shows it.
  RunIndex("cur -r");
  EXPECT_TRUE(Said("\nvorindex data.txt,cur.ISI,L10 -u 1-4 7\n"));
  // The stored command was parsed and set up as if it had been given.
  EXPECT_EQ(pCmdData->keyCount, 5);
  EXPECT_TRUE(pCmdData->keys[0].flags & zad::kKsUpper);
  EXPECT_EQ(pCmdData->recLenOption, 11u);
  EXPECT_STREQ(pCmdData->inName, "data.txt");
  // The r of the outer command must not survive into the stored one, or it would be asked to
  // repeat itself again.
  EXPECT_EQ(pCmdData->optR, 0);
  EXPECT_TRUE(zadtest::DirEntries(tmp).empty());
  EXPECT_EQ(ReadFile(dir / "data.txt"), "0123456789\nabcdefghij\n");
}

}  // namespace

namespace {

TEST_F(Command, AProgramsOwnBlockIsUsedAndNotFreed) {
  // Static, so it starts zeroed and outlives the run. It was not allocated, and a cleanup that
  // tried to free it would break the program.
  static CmdBlock own;
  pCmdData = &own;
  EXPECT_EQ(Run("in.txt,out.txt -1"), 0) << AllMessages();
  // The run must work in the block it was given and leave the pointer in place for the caller to
  // read.
  EXPECT_EQ(pCmdData, &own);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "alpha\nbravo\ncharlie\n");
  // The cleanup drops the pointer but leaves the block to its owner.
  FhCmdCleanup();
  EXPECT_EQ(pCmdData, nullptr);
  // The next run allocates a block of its own again.
  EXPECT_EQ(Run("in.txt,out.txt -1"), 0);
  EXPECT_NE(pCmdData, nullptr);
  EXPECT_NE(pCmdData, &own);
}

}  // namespace
