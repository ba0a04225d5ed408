// The live run's backup file, written from the MPEG-TS copy.

#include "engine/backup_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/ts.h"
#include "util/text.h"

namespace engine {
namespace {

using Clock = std::chrono::steady_clock;

// How often the writer tries again after a problem, and looks whether its
// file and folder are still in place.
constexpr auto kCheckEvery = std::chrono::seconds(2);
// The largest piece the writer takes from the queue at a time.
constexpr std::size_t kPieceMax = 256 << 10;
// A new file's first write: the tables and a key frame, and what follows up
// to this size.
constexpr std::size_t kStartMax = 64 << 10;
// How many numbered names are tried when a file name is taken.
constexpr int kNamesMax = 1000;

// The system's reason for errno `err`, in lower case.
std::string reason(int err) { return util::toLower(std::strerror(err)); }

// A sentence of the log as the page shows it: a capital first, a full stop
// last.
std::string forPage(const std::string& sentence) {
  std::string out = sentence;
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out + ".";
}

// `name` with "-n" before its extension.
std::string numbered(const std::string& name, int n) {
  const std::size_t dot = name.rfind('.');
  const std::size_t at = dot == std::string::npos || dot == 0 ? name.size() : dot;
  return name.substr(0, at) + "-" + std::to_string(n) + name.substr(at);
}

std::string baseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

BackupWriter::BackupWriter(std::string folder, NameFn name, LogFn log, Options options)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      log_(log ? std::move(log) : [](const std::string&) {}),
      options_(std::move(options)),
      pieceMax_(std::max(ts::kPacketSize, std::min(kPieceMax, options_.queueMax / 4))) {
  thread_ = std::thread([this] { run(); });
}

BackupWriter::~BackupWriter() { finish(); }

void BackupWriter::feed(std::string_view bytes) {
  bool queued = false;
  {
    util::MutexLock l(mu_);
    if (finishing_) return;
    const auto append = [&](std::string_view part) REQUIRES(mu_) {
      if (queue_.empty() || gap_ || queue_.back().bytes.size() >= pieceMax_) {
        queue_.push_back(Piece{{}, gap_});
        gap_ = false;
      }
      queue_.back().bytes.append(part);
      queued_ += part.size();
      queued = true;
    };
    // Everything fits, with room for the whole of the packet it ends in.
    if (inPacket_ == 0 || !droppingPacket_) {
      if (queued_ + bytes.size() + ts::kPacketSize <= options_.queueMax) {
        append(bytes);
        inPacket_ = (inPacket_ + bytes.size()) % ts::kPacketSize;
        bytes = {};
        droppingPacket_ = false;
      }
    }
    // Packet by packet: one that begins when the queue is full is dropped
    // whole; one begun is taken whole.
    while (!bytes.empty()) {
      if (inPacket_ == 0) {
        droppingPacket_ = queued_ + ts::kPacketSize > options_.queueMax;
        if (droppingPacket_) {
          progress_.dropped++;
          gap_ = true;
        }
      }
      const std::size_t n = std::min(bytes.size(), ts::kPacketSize - inPacket_);
      if (!droppingPacket_) append(bytes.substr(0, n));
      inPacket_ = (inPacket_ + n) % ts::kPacketSize;
      bytes.remove_prefix(n);
    }
  }
  if (queued) cv_.notifyOne();
}

BackupWriter::Progress BackupWriter::status() const {
  util::MutexLock l(mu_);
  Progress out = progress_;
  out.queued = queued_;
  return out;
}

std::vector<BackupFile> BackupWriter::finish() {
  util::MutexLock f(finishMu_);
  if (!finished_) {
    {
      util::MutexLock l(mu_);
      finishing_ = true;
      finishBy_ = Clock::now() + options_.finishWait;
    }
    cv_.notifyAll();
    if (thread_.joinable()) thread_.join();
    finished_ = true;
  }
  util::MutexLock l(mu_);
  return progress_.files;
}

void BackupWriter::run() {
  nextCheck_ = Clock::now() + kCheckEvery;
  if (makeFolder()) arm();
  for (;;) {
    Piece piece;
    bool have = false;
    bool done = false;
    {
      util::MutexLock l(mu_);
      const auto now = Clock::now();
      const auto span = nextCheck_ > now ? nextCheck_ - now : Clock::duration::zero();
      cv_.waitFor(mu_, span, [&]() REQUIRES(mu_) { return !queue_.empty() || finishing_; });
      if (finishing_ && Clock::now() >= finishBy_) {
        for (const Piece& p : queue_) progress_.dropped += p.bytes.size() / ts::kPacketSize;
        queue_.clear();
        queued_ = 0;
      }
      if (!queue_.empty()) {
        piece = std::move(queue_.front());
        queue_.pop_front();
        have = true;
      } else {
        done = finishing_;
      }
    }
    if (have) {
      take(piece);
      util::MutexLock l(mu_);
      queued_ -= std::min(queued_, piece.bytes.size());
    }
    if (done) break;
    if (Clock::now() >= nextCheck_) {
      nextCheck_ = Clock::now() + kCheckEvery;
      check();
    }
  }
  closeFile(Close::keep);
}

void BackupWriter::take(const Piece& piece) {
  if (piece.afterGap) {
    // The copy lost packets before these: the file goes on at the next key
    // frame, with the tables first.
    const bool wanted = copy_.attached();
    copy_ = TsCopy();
    if (wanted) copy_.attach();
    if (!toldDrop_ && wanted) {
      toldDrop_ = true;
      log_("the disk of the backup did not keep up: parts of the stream are missing from " +
           (path_.empty() ? folder_ : path_));
    }
  }
  // A packet at a time, so that the copy never has more than one to hand
  // out besides a new file's start.
  std::string out;
  std::string_view rest = piece.bytes;
  while (!rest.empty()) {
    const std::size_t n = std::min(rest.size(), ts::kPacketSize);
    copy_.feed(rest.substr(0, n));
    rest.remove_prefix(n);
    if (copy_.attached() && !copy_.pending().empty()) {
      out += copy_.pending();
      copy_.consumed(copy_.pending().size());
    }
  }
  writeOut(out);
}

void BackupWriter::writeOut(std::string_view out) {
  if (out.empty()) return;
  if (!file_ && !openFile()) return;
  write(out);
}

void BackupWriter::check() {
  if (problem_ && !file_) {
    if (makeFolder()) arm();
    return;
  }
  bool folderGone = false;
  if (!file_ || !watchedFileIsGone(folderGone)) return;
  const std::string gone = path_;
  closeFile(Close::forget);
  next_ = folderGone ? "the backup folder " + folder_ + " was removed; made it again and began "
                     : "the backup file " + gone + " was removed or moved; began ";
  if (makeFolder()) arm();
}

bool BackupWriter::makeFolder() {
  if (folder_.empty()) {
    fail("the backup folder cannot be made: no folder is set");
    return false;
  }
  for (std::size_t at = folder_.find('/', 1);; at = folder_.find('/', at + 1)) {
    const std::string part = folder_.substr(0, at);
    // Missing parents are made as the user's other folders are; the backup
    // folder itself is the user's alone.
    const mode_t mode = at == std::string::npos ? 0700 : 0755;
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      fail("the backup folder cannot be made: " + reason(errno) + " (" + part + ")");
      return false;
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  const int err = ::stat(folder_.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  if (err != 0) {
    fail("the backup folder cannot be made: " + reason(err) + " (" + folder_ + ")");
    return false;
  }
  // A folder of the user's that an earlier start left open to others is
  // closed to them; a failure leaves it as it is.
  if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) (void)::chmod(folder_.c_str(), 0700);
  return true;
}

bool BackupWriter::openFile() {
  const std::string name = name_();
  for (int n = 1; n <= kNamesMax; n++) {
    const std::string path = folder_ + "/" + (n == 1 ? name : numbered(name, n));
    util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;
    struct stat st {};
    // The file-creation mask may have taken bits away; the mode is set whole.
    if (!fd || ::fchmod(fd.get(), 0600) != 0 || ::fstat(fd.get(), &st) != 0) {
      const int err = errno;
      if (fd) ::unlink(path.c_str());
      fail("the backup file cannot be made: " + reason(err) + " (" + folder_ + ")");
      return false;
    }
    file_ = std::move(fd);
    path_ = path;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    written_ = 0;
    listed_ = false;
    return true;
  }
  fail("the backup file cannot be made: every name like " + name + " is taken (" + folder_ + ")");
  return false;
}

bool BackupWriter::write(std::string_view out) {
  if (options_.beforeWrite) options_.beforeWrite();
  while (!out.empty()) {
    // A new file's start is written alone: a file that cannot take it is
    // of no use and goes again, one that has taken it stays.
    const std::size_t n = std::min(out.size(), kStartMax);
    if (const int err = writeAll(out.substr(0, n)); err != 0) {
      closeFile(listed_ ? Close::keep : Close::remove);
      fail("the backup stopped: " + reason(err) + " (" + folder_ + ")");
      return false;
    }
    out.remove_prefix(n);
    if (!listed_) began();
  }
  util::MutexLock l(mu_);
  progress_.bytes = written_;
  progress_.files.back().bytes = written_;
  return true;
}

int BackupWriter::writeAll(std::string_view out) {
  while (!out.empty()) {
    const ssize_t n = ::write(file_.get(), out.data(), out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    written_ += static_cast<std::uint64_t>(n);
    out.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

void BackupWriter::began() {
  listed_ = true;
  {
    util::MutexLock l(mu_);
    progress_.path = path_;
    progress_.bytes = written_;
    progress_.began = Clock::now();
    progress_.problem.clear();
    progress_.files.push_back({path_, written_});
  }
  std::string line;
  if (problem_) {
    line = "the backup goes on in " + path_;
  } else if (!next_.empty()) {
    line = next_ + baseName(path_);
  } else {
    line = "backup file started: " + path_;
  }
  problem_ = false;
  told_.clear();
  next_.clear();
  log_(line);
}

bool BackupWriter::watchedFileIsGone(bool& folderGone) const {
  struct stat st {};
  bool gone = ::fstat(file_.get(), &st) != 0 || st.st_nlink == 0;
  if (!gone) {
    struct stat at {};
    gone = ::lstat(path_.c_str(), &at) != 0 || at.st_dev != dev_ || at.st_ino != ino_;
  }
  if (gone) {
    struct stat dir {};
    folderGone = ::stat(folder_.c_str(), &dir) != 0;
  }
  return gone;
}

void BackupWriter::closeFile(Close how) {
  if (!file_) return;
  if (how == Close::remove) {
    // Only the file made here, if it is still at its name.
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) ::unlink(path_.c_str());
  } else {
    // Whole packets only: a write cut short leaves none in part.
    if (const std::uint64_t cut = written_ % ts::kPacketSize; cut != 0) {
      if (::ftruncate(file_.get(), static_cast<off_t>(written_ - cut)) == 0) written_ -= cut;
    }
    // A disk that could not keep what it took says so here.
    if (::fsync(file_.get()) != 0 && errno != EINVAL && errno != EROFS && how == Close::keep)
      log_("the backup file " + path_ + " may not hold all that was written to it: " + reason(errno));
  }
  (void)file_.close();
  {
    util::MutexLock l(mu_);
    if (listed_ && !progress_.files.empty()) {
      if (how == Close::keep) {
        progress_.files.back().bytes = written_;
      } else {
        progress_.files.pop_back();
      }
    }
    progress_.path.clear();
    progress_.bytes = 0;
  }
  listed_ = false;
  path_.clear();
}

// A new file: it begins at once with the latest key frame when the copy
// has one, else at the next.
void BackupWriter::arm() {
  copy_.detach();
  copy_.attach();
  const std::string out(copy_.pending());
  copy_.consumed(out.size());
  writeOut(out);
}

void BackupWriter::fail(const std::string& sentence) {
  copy_.detach();
  problem_ = true;
  next_.clear();
  nextCheck_ = Clock::now() + kCheckEvery;
  {
    util::MutexLock l(mu_);
    progress_.problem = forPage(sentence);
  }
  if (told_.insert(sentence).second) log_(sentence);
}

}  // namespace engine
