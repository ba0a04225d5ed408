#pragma once
// The local backup file of a live run, written by the encoder itself from
// the MPEG-TS copy of the main rendition. The copy is handed over as it is
// read and written on a thread of the writer's own, so that a slow or full
// disk never holds up the stream. Every fault of the disk or the folder is
// told (a sentence for the page, one log line per distinct fault), and the
// backup begins again in a new file as soon as it can.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/forward.h"
#include "util/fd.h"
#include "util/thread_annotations.h"

namespace engine {

// A backup file and the bytes written to it.
struct BackupFile {
  std::string path;
  std::uint64_t bytes = 0;
};

// Writes the copy to files in the backup folder, each beginning with the
// program tables and a key frame of the main picture, so that each plays
// from its start. A file is made exclusively (never through a link that
// stands at its name) with mode 0600 and the folder with 0700 (an existing
// one of the user's is made 0700); missing parents are made with 0755.
//
// When the folder cannot be made, a file cannot be made or a write fails,
// the backup has a problem: it is told once, the copy is still taken, and
// every two seconds the writer tries again; a new file begins at the latest
// key frame, the one before the fault stays as it was written, up to its
// last whole packet. A folder or file removed while it is written is found
// within two seconds, and a new file begins the same way. A file that
// cannot take its first bytes is removed again, so that a full disk does not
// fill up with empty files.
//
// A disk that does not keep up (the queue full) loses whole packets; the
// file goes on at the next key frame, the tables first, and the picture and
// sound frames under way at the gap are cut.
//
// feed() is for one task (the forwarder's); status() for any task; finish()
// and the destructor for the owner. The log function is called on the
// writer's own thread.
class BackupWriter {
 public:
  using NameFn = std::function<std::string()>;
  using LogFn = std::function<void(const std::string&)>;

  struct Options {
    // Most bytes handed over and not yet written; beyond it the copy loses
    // whole packets until the disk takes some again.
    std::size_t queueMax = 32 << 20;
    // How long finish() lets the writer write what is queued.
    std::chrono::milliseconds finishWait = std::chrono::seconds(5);
    // Called on the writer's thread before each write; tests stall the disk
    // with it.
    std::function<void()> beforeWrite;
  };

  // What the backup is doing, for the page and the run's log.
  struct Progress {
    std::string path;                             // the file being written; "" when none
    std::uint64_t bytes = 0;                      // written to it
    std::chrono::steady_clock::time_point began;  // when it began (with a path)
    std::string problem;                          // a sentence for the page; "" while writing
    std::vector<BackupFile> files;                // every one begun and still in place, the current last
    std::size_t queued = 0;                       // bytes handed over and not yet written
    std::uint64_t dropped = 0;                    // packets lost because the disk did not keep up
  };

  // `folder`: where the files go; `name` (required): a new file name without
  // a folder, asked for each file (a name that is taken gets "-2", "-3", ...
  // before its extension); `log`: takes one line, lower case without a full
  // stop. The writer's thread starts here: it makes the folder at once.
  BackupWriter(std::string folder, NameFn name, LogFn log, Options options);
  BackupWriter(std::string folder, NameFn name, LogFn log)
      : BackupWriter(std::move(folder), std::move(name), std::move(log), Options{}) {}
  ~BackupWriter();
  BackupWriter(const BackupWriter&) = delete;
  BackupWriter& operator=(const BackupWriter&) = delete;

  // Takes bytes of the copy as they were read (the copy begins on a packet
  // boundary; the bytes need not end on one). Never waits for the disk.
  // Ignored once finish() has been called.
  void feed(std::string_view bytes) EXCLUDES(mu_);

  Progress status() const EXCLUDES(mu_);

  // Writes what is queued (for at most Options::finishWait, the rest is
  // dropped; a write under way is waited for), syncs and closes the file and
  // ends the writer's thread. The files written; the same answer when called
  // again.
  std::vector<BackupFile> finish() EXCLUDES(mu_, finishMu_);

 private:
  // Bytes handed over, after a gap when the copy lost packets before them.
  struct Piece {
    std::string bytes;
    bool afterGap = false;
  };

  void run() EXCLUDES(mu_);
  void take(const Piece& piece) EXCLUDES(mu_);
  void check() EXCLUDES(mu_);
  bool makeFolder() EXCLUDES(mu_);
  bool openFile() EXCLUDES(mu_);
  bool write(std::string_view out) EXCLUDES(mu_);
  int writeAll(std::string_view out);
  bool watchedFileIsGone(bool& folderGone) const;
  // How a file is closed: kept in the list; let go of (removed or moved by
  // someone else: out of the list); removed here (it never took its start).
  enum class Close { keep, forget, remove };
  void closeFile(Close how) EXCLUDES(mu_);
  void arm() EXCLUDES(mu_);
  void writeOut(std::string_view out) EXCLUDES(mu_);
  void fail(const std::string& sentence) EXCLUDES(mu_);
  void began() EXCLUDES(mu_);

  const std::string folder_;
  const NameFn name_;
  const LogFn log_;
  const Options options_;
  const std::size_t pieceMax_;

  mutable util::Mutex mu_;
  util::CondVar cv_;
  std::deque<Piece> queue_ GUARDED_BY(mu_);
  std::size_t queued_ GUARDED_BY(mu_) = 0;    // in queue_ and in the piece being written
  std::size_t inPacket_ GUARDED_BY(mu_) = 0;  // bytes of the copy's current packet fed so far
  bool droppingPacket_ GUARDED_BY(mu_) = false;
  bool gap_ GUARDED_BY(mu_) = false;  // packets were lost since the last piece queued
  bool finishing_ GUARDED_BY(mu_) = false;
  std::chrono::steady_clock::time_point finishBy_ GUARDED_BY(mu_);
  Progress progress_ GUARDED_BY(mu_);

  util::Mutex finishMu_;
  bool finished_ GUARDED_BY(finishMu_) = false;

  // The writer thread's alone.
  TsCopy copy_;
  util::Fd file_;
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::uint64_t written_ = 0;
  bool listed_ = false;  // the file's start is written: it is in the list
  std::chrono::steady_clock::time_point nextCheck_;
  bool problem_ = false;
  std::set<std::string> told_;  // problems logged since the backup last went on
  std::string next_;            // what the log says when the next file begins
  bool toldDrop_ = false;

  std::thread thread_;  // last: it starts once everything above is made
};

}  // namespace engine
