// The live run's backup file, written from the copy of the main rendition:
// a real transport stream from Debian's FFmpeg is fed in pieces of odd
// sizes, as the forwarder reads it, and every file is read back and decoded.
// Faults are made for real: a full tmpfs, a folder removed while it is
// written, a folder under a regular file, a writer held up by the test.

#include "engine/backup_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/ts.h"
#include "support/media_check.h"
#include "support/small_mount.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "util/fs.h"
#include "util/process.h"
#include "util/text.h"

namespace engine {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using testing_support::waitUntil;

// FFmpeg's transport stream muxer puts the PMT and the streams here.
constexpr int kPmtPid = 0x1000;
constexpr int kVideoPid = 0x100;

int pidOf(std::string_view p) {
  return ((static_cast<unsigned char>(p[1]) & 0x1F) << 8) | static_cast<unsigned char>(p[2]);
}

// A packet of the picture that starts a key frame.
bool isKeyFrame(std::string_view p) {
  const unsigned char start = static_cast<unsigned char>(p[1]) & 0x40;
  const unsigned control = (static_cast<unsigned char>(p[3]) >> 4) & 0x3;
  return pidOf(p) == kVideoPid && start != 0 && (control & 0x2) != 0 && p[4] != 0 &&
         (static_cast<unsigned char>(p[5]) & 0x40) != 0;
}

// What a file written from `stream[from:]` holds: the latest tables, then
// everything from the first key frame that comes after both.
std::string fromKeyFrame(const std::string& stream, std::size_t from) {
  std::string pat, pmt;
  for (std::size_t at = from; at + ts::kPacketSize <= stream.size(); at += ts::kPacketSize) {
    const std::string_view p = std::string_view(stream).substr(at, ts::kPacketSize);
    if (pidOf(p) == 0) pat = p;
    if (pidOf(p) == kPmtPid) pmt = p;
    if (!pat.empty() && !pmt.empty() && isKeyFrame(p)) return pat + pmt + stream.substr(at);
  }
  return "";
}

// The tables and a key frame: a file that plays from its start.
::testing::AssertionResult beginsPlayable(const std::string& file) {
  if (file.size() < 3 * ts::kPacketSize)
    return ::testing::AssertionFailure() << "only " << file.size() << " bytes";
  const std::string_view f = file;
  if (pidOf(f) != 0 || pidOf(f.substr(ts::kPacketSize)) != kPmtPid ||
      !isKeyFrame(f.substr(2 * ts::kPacketSize)))
    return ::testing::AssertionFailure() << "no tables and key frame at the start";
  if (file.size() % ts::kPacketSize != 0)
    return ::testing::AssertionFailure() << "a packet in part at the end";
  return ::testing::AssertionSuccess();
}

std::string contentOf(const std::string& path) { return util::readFile(path).value_or(""); }

// Sets the file-creation mask while it lives.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// The writer's log lines, from its thread.
class Lines {
 public:
  BackupWriter::LogFn fn() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // How many lines hold `part`.
  int count(const std::string& part) const {
    int n = 0;
    for (const std::string& line : all()) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The same name for every file, counting how often it is asked for.
struct Names {
  std::atomic<int> asked{0};
  BackupWriter::NameFn fn() {
    return [this] {
      asked++;
      return std::string("live.ts");
    };
  }
};

// Every test shares a transport stream made once: ten seconds of a test
// picture in H.264 with a key frame every second, and AAC sound.
class BackupWriterTasks : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/ffmpeg", X_OK) != 0) return;
    const TempDir made;
    const std::string file = made.file("stream.ts");
    std::vector<std::string> args = util::split(
        "-nostdin -v error -f lavfi -i testsrc=size=320x240:rate=30 -f lavfi -i sine -t 10 "
        "-c:v libx264 -g 30 -c:a aac -f mpegts",
        ' ');
    args.push_back(file);
    const auto r = util::runCollect("/usr/bin/ffmpeg", args, {.timeout = 120s});
    if (r && r->exitCode == 0) stream_ = contentOf(file);
  }

  void SetUp() override {
    if (stream_.empty()) GTEST_SKIP() << "no stream from /usr/bin/ffmpeg";
  }

  // Feeds bytes in pieces of odd sizes, in turn.
  static void feed(BackupWriter& w, std::string_view bytes, const std::vector<std::size_t>& sizes) {
    for (std::size_t i = 0; !bytes.empty(); i++) {
      const std::size_t n = std::min(bytes.size(), sizes[i % sizes.size()]);
      w.feed(bytes.substr(0, n));
      bytes.remove_prefix(n);
    }
  }
  static void feed(BackupWriter& w, std::string_view bytes) { feed(w, bytes, {187, 1000, 7, 65536, 189}); }

  // Where `fraction` of the stream's packets end.
  static std::size_t at(double fraction) {
    return static_cast<std::size_t>(static_cast<double>(stream_.size() / ts::kPacketSize) * fraction) *
           ts::kPacketSize;
  }

  // A file in the list has the size it says, and is that big on the disk.
  static void expectListed(const BackupFile& f) {
    SCOPED_TRACE(f.path);
    struct stat st {};
    ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), f.bytes);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }

  static inline std::string stream_;
  TempDir dir_;
};

// The whole stream: the file holds it from the first key frame on, with the
// tables first, in any pieces it was read in, and decodes without an error.
// The recordings are the user's alone: the folder is 0700 (one left open by
// an earlier start is closed) and each file 0600, under the usual mask that
// lets others read; a missing parent is made as the user's folders are.
TEST_F(BackupWriterTasks, WritesTheCopyFromItsFirstKeyFrame) {
  const ScopedUmask usual(022);
  const struct {
    const char* name;
    std::vector<std::size_t> pieces;
    bool openFolder;  // the folder exists already, with mode 0755
  } cases[] = {
      {"a byte at a time", {1}, false},
      {"odd sizes", {187, 1000, 7, 65536, 189}, true},
      {"whole", {stream_.size()}, false},
  };
  const std::string want = fromKeyFrame(stream_, 0);
  ASSERT_FALSE(want.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file(std::string(c.name) + "/videos/backup");
    if (c.openFolder) {
      ASSERT_FALSE(util::makeDirs(folder, 0755));
      ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    }
    Lines log;
    Names names;
    BackupWriter w(folder, names.fn(), log.fn());
    feed(w, stream_, c.pieces);
    const std::vector<BackupFile> files = w.finish();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, folder + "/live.ts");
    expectListed(files[0]);
    EXPECT_TRUE(contentOf(files[0].path) == want) << "the file is not the stream from its first key frame";
    EXPECT_EQ(testing_support::decodeErrors(files[0].path), "");
    EXPECT_EQ(log.all(), std::vector<std::string>{"backup file started: " + folder + "/live.ts"});
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(dir_.file(std::string(c.name) + "/videos").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // Again: the same answer. Bytes after the end are not taken.
    w.feed(stream_);
    EXPECT_EQ(w.finish().size(), 1u);
    const BackupWriter::Progress p = w.status();
    EXPECT_EQ(p.path, "");
    EXPECT_EQ(p.problem, "");
    EXPECT_EQ(p.dropped, 0u);
    EXPECT_EQ(p.queued, 0u);
    EXPECT_EQ(contentOf(files[0].path).size(), want.size());
  }
}

// Names that are taken, by a file or by a link (even one to nowhere), are
// passed over, and what they name is left as it was.
TEST_F(BackupWriterTasks, NeverWritesOverAFileOrThroughALink) {
  const std::string folder = dir_.path();
  dir_.write("live.ts", "mine");
  const std::string target = dir_.write("target", "theirs");
  ASSERT_EQ(::symlink(target.c_str(), dir_.file("live-2.ts").c_str()), 0);
  ASSERT_EQ(::symlink(dir_.file("nowhere").c_str(), dir_.file("live-3.ts").c_str()), 0);
  Lines log;
  Names names;
  {
    BackupWriter w(folder, names.fn(), log.fn());
    feed(w, stream_);
    const std::vector<BackupFile> files = w.finish();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, folder + "/live-4.ts");
    EXPECT_TRUE(beginsPlayable(contentOf(files[0].path)));
  }
  EXPECT_EQ(contentOf(dir_.file("live.ts")), "mine");
  EXPECT_EQ(contentOf(target), "theirs");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("nowhere")));
  EXPECT_EQ(names.asked, 1);
}

// A folder that cannot be made (its parent is a regular file) is told at
// once, before any of the copy comes; a file that cannot be made (a
// read-only disk) at the first key frame. The copy is still taken. Once the
// way is clear the backup goes on in a new file that plays from its start.
TEST_F(BackupWriterTasks, AFolderOrFileThatCannotBeMadeIsTold) {
  enum class Way { folderUnderAFile, readOnlyDisk };
  for (const Way way : {Way::folderUnderAFile, Way::readOnlyDisk}) {
    const bool readOnly = way == Way::readOnlyDisk;
    SCOPED_TRACE(readOnly ? "a read-only disk" : "a folder under a regular file");
    const std::string base = dir_.file(readOnly ? "read-only" : "under-a-file");
    std::string folder, sentence;
    std::unique_ptr<testing_support::SmallMount> mount;
    if (readOnly) {
      ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
      folder = base + "/backup";
      ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
      mount = std::make_unique<testing_support::SmallMount>(folder, "ro,size=64k,mode=0755");
      if (!mount->ok()) GTEST_SKIP() << mount->why();
      sentence = "the backup file cannot be made: read-only file system (" + folder + ")";
    } else {
      dir_.write("under-a-file", "a file, not a folder");
      folder = base + "/backup";
      sentence = "the backup folder cannot be made: not a directory (" + folder + ")";
    }
    const std::string problem = "T" + sentence.substr(1) + ".";

    Lines log;
    Names names;
    BackupWriter w(folder, names.fn(), log.fn());
    if (!readOnly) {
      ASSERT_TRUE(waitUntil([&] { return w.status().problem != ""; }));
      EXPECT_EQ(w.status().problem, problem);
    }
    feed(w, stream_.substr(0, at(0.5)));
    ASSERT_TRUE(waitUntil([&] { return w.status().problem != "" && w.status().queued == 0; }));
    EXPECT_EQ(w.status().problem, problem);
    EXPECT_EQ(w.status().path, "");
    EXPECT_EQ(names.asked > 0, readOnly);

    if (readOnly) {
      mount.reset();
    } else {
      ASSERT_EQ(::unlink(base.c_str()), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return w.status().problem == ""; }));
    EXPECT_EQ(w.status().path, folder + "/live.ts");
    feed(w, stream_.substr(at(0.5)));
    const std::vector<BackupFile> files = w.finish();
    ASSERT_EQ(files.size(), 1u);
    expectListed(files[0]);
    EXPECT_TRUE(beginsPlayable(contentOf(files[0].path)));
    EXPECT_EQ(testing_support::decodeErrors(files[0].path), "");
    EXPECT_EQ(log.all(),
              (std::vector<std::string>{sentence, "the backup goes on in " + folder + "/live.ts"}));
  }
}

// A full disk: the backup stops aloud, once, however often it tries again;
// the copy is still taken; the file keeps what it had. When space returns,
// a new file begins at once, from the latest key frame.
TEST_F(BackupWriterTasks, AFullDiskIsToldOnceAndTheBackupGoesOnWhenSpaceReturns) {
  const std::string disk = dir_.file("disk");
  // A disk twice the stream's size, with free space for 40 % of it: the
  // first 60 % fill it.
  const std::size_t size = (2 * stream_.size() + 4095) / 4096 * 4096;
  testing_support::SmallMount mount(disk, "size=" + std::to_string(size) + ",mode=0755");
  if (!mount.ok()) GTEST_SKIP() << mount.why();
  const std::string filler = disk + "/filler";
  ASSERT_GT(at(0.4), 96u << 10) << "a file's start would not fit";
  ASSERT_TRUE(util::writeFile(filler, std::string(size - at(0.4), 'x'), 0644));

  const std::string folder = disk + "/backup";
  Lines log;
  Names names;
  BackupWriter w(folder, names.fn(), log.fn());
  feed(w, stream_.substr(0, at(0.6)));
  const std::string problem = "The backup stopped: no space left on device (" + folder + ").";
  ASSERT_TRUE(waitUntil([&] { return w.status().problem != ""; }));
  EXPECT_EQ(w.status().problem, problem);
  EXPECT_EQ(w.status().path, "");
  // It tries again twice, still without space.
  EXPECT_TRUE(waitUntil([&] { return names.asked >= 3; }, 20s));
  EXPECT_EQ(w.status().problem, problem);
  feed(w, stream_.substr(at(0.6), at(0.7) - at(0.6)));
  ASSERT_TRUE(waitUntil([&] { return w.status().queued == 0; }));
  EXPECT_EQ(log.count("the backup stopped"), 1);

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  ASSERT_TRUE(waitUntil([&] { return w.status().problem == ""; }, 20s));
  EXPECT_EQ(w.status().path, folder + "/live-2.ts");
  feed(w, stream_.substr(at(0.7)));
  const std::vector<BackupFile> files = w.finish();

  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].path, folder + "/live.ts");
  EXPECT_EQ(files[1].path, folder + "/live-2.ts");
  for (const BackupFile& f : files) {
    expectListed(f);
    EXPECT_TRUE(beginsPlayable(contentOf(f.path))) << f.path;
  }
  // The first is the stream up to the fault (its last picture cut there).
  const std::string first = contentOf(files[0].path);
  EXPECT_TRUE(fromKeyFrame(stream_, 0).starts_with(first));
  // The second plays from its start to the end of the stream.
  const std::string second = contentOf(files[1].path);
  EXPECT_TRUE(stream_.ends_with(second.substr(2 * ts::kPacketSize)));
  EXPECT_GE(second.size(), stream_.size() - at(0.7));
  EXPECT_EQ(testing_support::decodeErrors(files[1].path), "");
  EXPECT_EQ(log.all(),
            (std::vector<std::string>{"backup file started: " + folder + "/live.ts",
                                      "the backup stopped: no space left on device (" + folder + ")",
                                      "the backup goes on in " + folder + "/live-2.ts"}));
  EXPECT_EQ(w.status().dropped, 0u);
}

// The folder or the file taken away while the backup is written: within a
// few seconds a new file begins, from the latest key frame.
TEST_F(BackupWriterTasks, AFileOrFolderTakenAwayIsFollowedByANewFile) {
  const struct {
    const char* name;
    std::function<void(const std::string& folder)> takeAway;
    std::string line;  // FOLDER for the folder
  } cases[] = {
      {"the folder removed", [](const std::string& folder) { std::filesystem::remove_all(folder); },
       "the backup folder FOLDER was removed; made it again and began live.ts"},
      {"the file removed", [](const std::string& folder) { std::filesystem::remove(folder + "/live.ts"); },
       "the backup file FOLDER/live.ts was removed or moved; began live.ts"},
      {"the file moved",
       [](const std::string& folder) {
         std::filesystem::rename(folder + "/live.ts", folder + "/../moved.ts");
       },
       "the backup file FOLDER/live.ts was removed or moved; began live.ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir_.file(c.name) + "/backup";
    Lines log;
    Names names;
    BackupWriter w(folder, names.fn(), log.fn());
    feed(w, stream_.substr(0, at(0.5)));
    ASSERT_TRUE(waitUntil([&] { return w.status().queued == 0; }));
    const auto began = w.status().began;
    c.takeAway(folder);
    std::string line = c.line;
    line.replace(line.find("FOLDER"), 6, folder);
    ASSERT_TRUE(waitUntil([&] { return log.count(line) == 1; }));
    EXPECT_GT(w.status().began, began);
    feed(w, stream_.substr(at(0.5)));
    const std::vector<BackupFile> files = w.finish();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, folder + "/live.ts");
    expectListed(files[0]);
    const std::string file = contentOf(files[0].path);
    EXPECT_TRUE(beginsPlayable(file));
    EXPECT_TRUE(stream_.ends_with(file.substr(2 * ts::kPacketSize)));
    EXPECT_EQ(testing_support::decodeErrors(files[0].path), "");
    EXPECT_EQ(w.status().problem, "");
  }
}

// A disk that does not take the bytes (the writer held up): the copy is
// still taken at once, whole packets beyond the queue's limit are lost and
// counted and told once, and the file goes on at the next key frame with
// the tables first.
TEST_F(BackupWriterTasks, AStalledDiskLosesWholePacketsNotTheStream) {
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = true;
  BackupWriter::Options options;
  options.queueMax = 64 << 10;
  options.beforeWrite = [&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return !stalled; });
  };
  Lines log;
  Names names;
  BackupWriter w(dir_.path(), names.fn(), log.fn(), options);
  const std::size_t cut = at(0.6);
  feed(w, stream_.substr(0, cut));
  const BackupWriter::Progress held = w.status();
  EXPECT_GT(held.dropped, 0u);
  EXPECT_LE(held.queued, options.queueMax);
  {
    std::lock_guard<std::mutex> l(mu);
    stalled = false;
  }
  cv.notify_all();
  ASSERT_TRUE(waitUntil([&] { return w.status().queued == 0; }));
  // The rest no faster than the writer takes it.
  for (std::size_t from = cut; from < stream_.size(); from += 8192) {
    ASSERT_TRUE(waitUntil([&] { return w.status().queued < options.queueMax / 2; }));
    w.feed(std::string_view(stream_).substr(from, 8192));
  }
  const std::vector<BackupFile> files = w.finish();
  EXPECT_EQ(w.status().dropped, held.dropped);
  ASSERT_EQ(files.size(), 1u);
  const std::string file = contentOf(files[0].path);
  EXPECT_TRUE(beginsPlayable(file));
  EXPECT_TRUE(fromKeyFrame(stream_, 0).starts_with(file.substr(0, 32 << 10)));
  EXPECT_TRUE(file.ends_with(fromKeyFrame(stream_, cut)));
  EXPECT_EQ(log.count("did not keep up"), 1);
  // At the gap the picture and sound frames that were being written are cut;
  // from the next key frame on the file decodes.
  EXPECT_EQ(testing_support::decodeErrors(dir_.write("after.ts", fromKeyFrame(stream_, cut))), "");
}

}  // namespace
}  // namespace engine
