/*
 * Checks how an FFmpeg program with SRT output is found: reading a protocol listing, running a
 * program to get one, gathering candidates and choosing among them. Nearly all programs here are
 * small scripts written into a temporary folder. Each logs its arguments beside itself, so a test
 * can tell which were run, how often and with what. The fixture fills a set of search sources that
 * a test changes before it asks for the candidate list, and some tests hand that list on to the
 * choice.
 */
#include "media/ffmpeg_find.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_tool.h"
#include "support/temp_dir.h"

namespace {

using media_test::printing;
using media_test::protocolsText;
using media_test::runsOf;
using media_test::writeTool;
using testing_support::TempDir;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Both texts list srt as an input and differ only in the output part, so a search through the
// whole text would take kWithoutSRT for a match.
const std::string kWithSRT = protocolsText("  file\n  srt\n", "  file\n  rtmp\n  srt\n");
const std::string kWithoutSRT = protocolsText("  file\n  srt\n", "  file\n  rtmp\n");
// Has to leave a script time to start and print, yet stay far below the 30 seconds that the
// hanging ones sleep.
constexpr std::chrono::milliseconds kShortLimit{300};

// The name has to stand alone on a line of the output part. Blanks, a carriage return and Unicode
// spaces around it are dropped, while srtp, SRT and "srt x" are other names. A text without an
// output part gives false.
TEST(ProtocolsHaveSRT, Table) {
  struct Case {
    std::string output;
    bool srt;
  } cases[] = {
      {kWithSRT, true},
      {kWithoutSRT, false},  // srt as an input only
      {protocolsText("", "  rtmp\n   srt \r\n  tcp\n"), true},
      {protocolsText("", "  srt"), true},  // last line without a line feed
      {"Supported file protocols:\n  srt\n", false},
      {protocolsText("", "  SRT\n"), false},
      {protocolsText("", "  srtp\n"), false},
      {protocolsText("", "  srt x\n"), false},
      {protocolsText("", "\xc2\xa0srt\xe3\x80\x80\n"), true},  // Unicode blanks around it
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(media::protocolsHaveSRT(c.output), c.srt) << c.output;
}

// A true answer needs the listing on standard output and an exit with status 0 within the limit.
// The last three fakes print the same listing as the first, and each breaks one of these
// conditions.
TEST(HasSRT, Runs) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::string body;
    bool srt;
  } cases[] = {
      {"srt", printing(kWithSRT), true},
      {"nosrt", printing(kWithoutSRT), false},
      {"failing", printing(kWithSRT) + "\nexit 1", false},       // a non-zero exit
      {"stderr", printing(kWithSRT) + " >&2", false},            // only standard output counts
      {"hangs", printing(kWithSRT) + "\nexec sleep 30", false},  // killed at the limit
  };
  for (const auto& c : cases) {
    const std::string tool = writeTool(tmp, c.name, c.body);
    const auto t0 = Clock::now();
    EXPECT_EQ(media::hasSRT(tool, kShortLimit), c.srt) << c.name;
    // 10 seconds lies well above the 300 ms limit and well below the 30 second sleep, so passing
    // shows that the hanging fake was not waited for.
    EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10)) << c.name;
    EXPECT_EQ(runsOf(tool), Strings{"<-hide_banner><-protocols>"}) << c.name;
  }
  // A program that cannot be started reads as one without SRT, whether the file is missing or
  // lacks the execute permission.
  EXPECT_FALSE(media::hasSRT(tmp.file("missing")));
  EXPECT_FALSE(media::hasSRT(writeTool(tmp, "noexec", printing(kWithSRT), 0644)));
}

// Runs the real program, so the machine needs an FFmpeg with SRT output at this path.
TEST(HasSRT, DebianFFmpeg) { EXPECT_TRUE(media::hasSRT("/usr/bin/ffmpeg")); }

TEST(FindFFmpeg, ExplicitPathIsUsedUnchangedWithoutARun) {
  TempDir tmp;
  const std::string tool = writeTool(tmp, "ffmpeg", printing(kWithoutSRT));
  EXPECT_EQ(media::findFFmpeg(tool), tool);
  // The fake has no SRT output and is returned all the same; its empty log shows that it was not
  // even asked.
  EXPECT_TRUE(runsOf(tool).empty());
  EXPECT_EQ(media::findFFmpeg(tmp.file("does/not/exist")), tmp.file("does/not/exist"));
}

// Candidates are tried in order up to the first with SRT; if none has it, the first in the list is
// the fallback. For {noA, yesA, yesB}, noA is run and lacks it, yesA is run and chosen, and yesB
// leaves no log. In {noExec, noA} the fallback is a file that cannot be started.
TEST(ChooseFFmpeg, FirstWithSRTElseFirst) {
  TempDir tmp;
  const std::string noA = writeTool(tmp, "noA", printing(kWithoutSRT));
  const std::string noB = writeTool(tmp, "noB", printing(kWithoutSRT));
  const std::string yesA = writeTool(tmp, "yesA", printing(kWithSRT));
  const std::string yesB = writeTool(tmp, "yesB", printing(kWithSRT));
  const std::string hangs = writeTool(tmp, "hangs", "exec sleep 30");
  const std::string noExec = writeTool(tmp, "noexec", printing(kWithSRT), 0644);
  struct Case {
    Strings candidates;
    std::string chosen;
    // A file that cannot be started writes no log, so noExec stands in neither of these lists.
    Strings run;     // the candidates that were tested
    Strings notRun;  // those that were not
  } cases[] = {
      {{noA, yesA, yesB}, yesA, {noA, yesA}, {yesB}},
      {{noA, noB}, noA, {noA, noB}, {}},
      {{hangs, yesB}, yesB, {hangs, yesB}, {}},
      {{noExec, noA}, noExec, {noA}, {}},
      {{}, "", {}, {}},
  };
  for (const auto& c : cases) {
    // The rows share the tools, so old logs are removed first; otherwise the counts below would
    // add up from row to row.
    for (const std::string& t : {noA, noB, yesA, yesB, hangs, noExec}) ::unlink((t + ".log").c_str());
    EXPECT_EQ(media::chooseFFmpeg(c.candidates, kShortLimit), c.chosen);
    for (const std::string& t : c.run) EXPECT_EQ(runsOf(t).size(), 1u) << t;
    for (const std::string& t : c.notRun) EXPECT_TRUE(runsOf(t).empty()) << t;
  }
}

// A regular file counts whether it is reached directly or through a link. The result is built from
// the folder searched, so a link comes back as the link and not as its target.
TEST(FindInDirs, RegularFilesOnly) {
  TempDir tmp;
  tmp.write("file/ffmpeg", "", 0644);  // no execute permission needed
  std::filesystem::create_directories(tmp.file("folder/ffmpeg"));
  std::filesystem::create_directories(tmp.file("linkdir"));
  std::filesystem::create_symlink(tmp.file("file/ffmpeg"), tmp.file("linkdir/ffmpeg"));
  std::filesystem::create_directories(tmp.file("dangling"));
  std::filesystem::create_symlink(tmp.file("nothing"), tmp.file("dangling/ffmpeg"));
  std::filesystem::create_directories(tmp.file("linkfolder"));
  std::filesystem::create_directory_symlink(tmp.file("folder/ffmpeg"), tmp.file("linkfolder/ffmpeg"));

  struct Case {
    // Searched in order: with folder, linkdir and file, the first holds only a folder of that
    // name, so linkdir wins over file. A slash at the end of an entry is not doubled in the
    // result.
    Strings dirs;
    std::string found;
  } cases[] = {
      {{tmp.file("file")}, tmp.file("file/ffmpeg")},
      {{tmp.file("linkdir")}, tmp.file("linkdir/ffmpeg")},
      {{tmp.file("folder"), tmp.file("dangling"), tmp.file("linkfolder"), tmp.file("missing")}, ""},
      {{tmp.file("folder"), tmp.file("linkdir"), tmp.file("file")}, tmp.file("linkdir/ffmpeg")},
      {{tmp.file("file") + "/"}, tmp.file("file/ffmpeg")},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(media::findInDirs("ffmpeg", c.dirs), c.found) << c.dirs.size();
}

// The first executable regular file wins. A file without execute permission and a folder of that
// name are passed over, as in the row where noexec and folder stand before b.
TEST(LookPath, LikeAShell) {
  TempDir tmp;
  writeTool(tmp, "noexec/ffmpeg", "", 0644);
  std::filesystem::create_directories(tmp.file("folder/ffmpeg/"));
  writeTool(tmp, "a/ffmpeg", "");
  writeTool(tmp, "b/ffmpeg", "");
  const std::string rel = std::filesystem::relative(tmp.file("a"), std::filesystem::current_path()).string();
  // The rows with rel mean something only if it really is a relative path.
  ASSERT_NE(rel[0], '/');

  struct Case {
    std::string path;
    // A hit through a relative entry ends the search with an empty result: rel before b gives
    // nothing although b holds a program, while b before rel gives the one in b.
    std::string found;
  } cases[] = {
      {tmp.file("a") + ":" + tmp.file("b"), tmp.file("a/ffmpeg")},
      {tmp.file("noexec") + ":" + tmp.file("folder") + ":" + tmp.file("b"), tmp.file("b/ffmpeg")},
      {tmp.file("b") + "/", tmp.file("b/ffmpeg")},
      {tmp.file("noexec"), ""},
      {rel + ":" + tmp.file("b"), ""},  // found through a relative entry first
      {tmp.file("b") + ":" + rel, tmp.file("b/ffmpeg")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(media::lookPath("ffmpeg", c.path), c.found) << c.path;
}

// A program folder, a PATH folder and three fixed folders, each with an
// ffmpeg, and an xattr that logs its runs.
class CandidatesTest : public ::testing::Test {
 protected:
  // Nothing is put into empty, so the PATH search has to go on to its second entry. The ffmpeg
  // fakes have no body and so no SRT output until a test rewrites one.
  void SetUp() override {
    tmp_.write("prog/encoder", "", 0755);
    src_.selfExe = tmp_.file("prog/encoder");
    src_.startDir = tmp_.path();
    src_.path = tmp_.file("empty") + ":" + tmp_.file("path");
    src_.fixedDirs = {tmp_.file("f1"), tmp_.file("f2"), tmp_.file("f3")};
    src_.xattr = writeTool(tmp_, "xattr", "exit 1");
    for (const char* d : {"prog", "path", "f1", "f2", "f3"}) writeTool(tmp_, std::string(d) + "/ffmpeg", "");
  }
  std::string at(const std::string& dir) const { return tmp_.file(dir + "/ffmpeg"); }

  TempDir tmp_;
  media::CandidateSources src_;
};

TEST_F(CandidatesTest, ProgramFolderThenPathThenFixedFolders) {
  EXPECT_EQ(media::ffmpegCandidatesFrom(src_),
            (Strings{at("prog"), at("path"), at("f1"), at("f2"), at("f3")}));
  // Only the file next to the program loses its quarantine attribute; the
  // failing xattr does not keep it from the list.
  EXPECT_EQ(runsOf(src_.xattr), Strings{"<-d><com.apple.quarantine><" + at("prog") + ">"});
}

// The FFmpeg next to the program is used only when neither it nor its folder
// can be changed by anyone but the user or root; otherwise it is skipped with
// a line for the log, and its quarantine attribute is left alone. The
// search goes on in the PATH either way.
TEST_F(CandidatesTest, ProgramFolderFFmpegOnlyWhenOthersCannotChangeIt) {
  enum Owner { kSelf, kRoot, kOther };
  constexpr const char* kChanged = "may be changed by other users";
  constexpr const char* kOthers = "belongs to another user";
  // Each refused row departs from a closed file in a closed folder in one point. A write bit for
  // the group alone is enough, and the sticky bit in 01777 does not make an open folder
  // acceptable.
  const struct {
    const char* what;
    Owner fileOwner;
    mode_t fileMode;
    Owner folderOwner;
    mode_t folderMode;
    bool linkToOpenFolder;  // the file is a link into a folder that anyone may write
    const char* which;      // what the log line names: "the file" or "its folder"; "" when used
    const char* why;
  } cases[] = {
      {"the user's own, closed", kSelf, 0755, kSelf, 0755, false, "", ""},
      {"the user's own, owner-only", kSelf, 0700, kSelf, 0700, false, "", ""},
      {"root's, closed", kRoot, 0755, kRoot, 0755, false, "", ""},
      {"root's file in the user's folder", kRoot, 0755, kSelf, 0755, false, "", ""},
      {"group may write the file", kSelf, 0775, kSelf, 0755, false, "the file", kChanged},
      {"others may write the file", kSelf, 0757, kSelf, 0755, false, "the file", kChanged},
      {"group may write the folder", kSelf, 0755, kSelf, 0775, false, "its folder", kChanged},
      {"anyone may write the folder", kSelf, 0755, kSelf, 01777, false, "its folder", kChanged},
      {"another user's file", kOther, 0755, kSelf, 0755, false, "the file", kOthers},
      {"another user's folder", kSelf, 0755, kOther, 0755, false, "its folder", kOthers},
      {"a link into a folder that anyone may write", kSelf, 0755, kSelf, 0755, true, "its folder", kChanged},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool asRoot = ::geteuid() == 0;
    if ((c.fileOwner == kOther || c.folderOwner == kOther) && !asRoot) {
      std::printf("skipped \"%s\": only root can give a file to another user\n", c.what);
      continue;
    }
    if ((c.fileOwner == kRoot || c.folderOwner == kRoot) && !asRoot) {
      std::printf("skipped \"%s\": only root can give a file to root\n", c.what);
      continue;
    }
    // A new folder for each row keeps its owners and modes out of the next. PATH and the fixed
    // folders still point into the fixture's folder, so the rest of the list stays the same.
    TempDir tmp;
    src_.selfExe = tmp.file("prog/encoder");
    src_.xattr = writeTool(tmp, "xattr", "exit 0");
    std::string beside = writeTool(tmp, "prog/ffmpeg", "");
    std::string file = beside;
    std::string folder = tmp.file("prog");
    // The link sits in prog, which is closed, and its target in a folder open to all. The target's
    // folder is the one to be judged and named, so folder moves along with file.
    if (c.linkToOpenFolder) {
      file = writeTool(tmp, "open/ffmpeg", "");
      ASSERT_EQ(::chmod(tmp.file("open").c_str(), 01777), 0);
      ::unlink(beside.c_str());
      ASSERT_EQ(::symlink(file.c_str(), beside.c_str()), 0);
      folder = tmp.file("open");
    }
    const auto uidOf = [](Owner o) { return o == kOther ? 65534u : o == kRoot ? 0u : ::geteuid(); };
    // A group of -1 leaves the group as it is. Without root, this sets the owner that the file
    // already has.
    ASSERT_EQ(::chown(file.c_str(), uidOf(c.fileOwner), static_cast<gid_t>(-1)), 0);
    // Set explicitly because the umask may take write bits away from a newly created file, and
    // rows such as 0775 depend on them.
    ASSERT_EQ(::chmod(file.c_str(), c.fileMode), 0);
    ASSERT_EQ(::chown(tmp.file("prog").c_str(), uidOf(c.folderOwner), static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(tmp.file("prog").c_str(), c.folderMode), 0);
    Strings notes;
    // The callback refers to this row's notes, so it has to be set again in each row before src_
    // is used.
    src_.note = [&notes](const std::string& line) { notes.push_back(line); };

    const Strings list = media::ffmpegCandidatesFrom(src_);
    const bool used = std::string(c.which).empty();
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front() == beside, used);
    EXPECT_EQ(list.back(), at("f3"));
    EXPECT_EQ(runsOf(src_.xattr).size(), used ? 1u : 0u);
    if (used) {
      // notes[0] is evaluated only if the expectation fails, and then there is at least one line.
      EXPECT_TRUE(notes.empty()) << notes[0];
    } else {
      const std::string named = std::string(c.which) == "the file" ? file : folder;
      EXPECT_EQ(notes, Strings{"ffmpeg next to this program not used: " + std::string(c.which) + " " + named +
                               " " + c.why});
    }
  }
}

// A relative program path is joined to the start folder and cleaned: ./prog/encoder started in T
// gives T/prog/ffmpeg. With no start folder known it yields no candidate, while an absolute path
// does not need one.
TEST_F(CandidatesTest, ProgramPathAsHandedToTheProcess) {
  struct Case {
    std::string selfExe;
    std::string startDir;
    bool beside;  // the ffmpeg next to the program is a candidate
  } cases[] = {
      {"prog/encoder", tmp_.path(), true},
      {"./prog/encoder", tmp_.path(), true},
      {"prog/encoder", "", false},  // working directory at start unknown
      {"", tmp_.path(), false},
      {tmp_.file("prog/../prog/./encoder"), "", true},
      {tmp_.file("encoder"), "", false},  // nothing next to it
  };
  for (const auto& c : cases) {
    src_.selfExe = c.selfExe;
    src_.startDir = c.startDir;
    const Strings list = media::ffmpegCandidatesFrom(src_);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.front() == at("prog"), c.beside) << c.selfExe << " in " << c.startDir;
    // PATH gives one and the fixed folders three, so 4, or 5 with the one beside the program.
    EXPECT_EQ(list.size(), c.beside ? 5u : 4u) << c.selfExe;
  }
}

TEST_F(CandidatesTest, ProgramFolderLinkIsNotResolved) {
  // The program is reached through a linked folder: the candidate is looked
  // for beside the path as given, not beside the link's target.
  std::filesystem::create_directory_symlink(tmp_.file("prog"), tmp_.file("linked"));
  src_.selfExe = tmp_.file("linked/encoder");
  EXPECT_EQ(media::ffmpegCandidatesFrom(src_).front(), at("linked"));
}

TEST_F(CandidatesTest, FolderNamedFFmpegBesideTheProgramIsSkipped) {
  ::unlink(at("prog").c_str());
  std::filesystem::create_directories(at("prog"));
  EXPECT_EQ(media::ffmpegCandidatesFrom(src_), (Strings{at("path"), at("f1"), at("f2"), at("f3")}));
  EXPECT_TRUE(runsOf(src_.xattr).empty());
}

TEST_F(CandidatesTest, NonExecutableBesideTheProgramIsStillFirst) {
  ::chmod(at("prog").c_str(), 0644);
  ::chmod(at("f2").c_str(), 0644);
  // Execute permission matters in the PATH search only; the file beside the program and those in
  // the fixed folders are listed without it.
  EXPECT_EQ(media::ffmpegCandidatesFrom(src_),
            (Strings{at("prog"), at("path"), at("f1"), at("f2"), at("f3")}));
  // No fake here has SRT output, so the first candidate is the fallback although it cannot be run.
  EXPECT_EQ(media::chooseFFmpeg(media::ffmpegCandidatesFrom(src_), kShortLimit), at("prog"));
}

TEST_F(CandidatesTest, DuplicatesStandOnceAndAreTestedOnce) {
  // PATH gives the same text as the second fixed folder.
  src_.path = tmp_.file("f2") + "/";
  writeTool(tmp_, "f2/ffmpeg", printing(kWithoutSRT));
  const Strings list = media::ffmpegCandidatesFrom(src_);
  // The first appearance keeps its place: f2 comes through PATH and so stands before f1, and the
  // same text from the fixed folders is dropped.
  EXPECT_EQ(list, (Strings{at("prog"), at("f2"), at("f1"), at("f3")}));
  // Nothing has SRT output, so the choice walks the whole list and a duplicate would show as a
  // second run.
  media::chooseFFmpeg(list, kShortLimit);
  EXPECT_EQ(runsOf(at("f2")).size(), 1u);
}

TEST_F(CandidatesTest, SRTInALaterFolderWins) {
  ::unlink(at("prog").c_str());
  writeTool(tmp_, "path/ffmpeg", printing(kWithoutSRT));
  writeTool(tmp_, "f1/ffmpeg", printing(kWithSRT));
  // The fake in PATH is tried and lacks SRT; f1 has it and ends the search before f2.
  EXPECT_EQ(media::chooseFFmpeg(media::ffmpegCandidatesFrom(src_), kShortLimit), at("f1"));
  EXPECT_TRUE(runsOf(at("f2")).empty());
}

TEST_F(CandidatesTest, NothingAnywhere) {
  src_.selfExe = tmp_.file("elsewhere/encoder");
  // Stands for a PATH that is not set at all.
  src_.path = std::nullopt;
  src_.fixedDirs = {tmp_.file("none1"), tmp_.file("none2")};
  EXPECT_TRUE(media::ffmpegCandidatesFrom(src_).empty());
  EXPECT_EQ(media::chooseFFmpeg({}), "");
}

}  // namespace
