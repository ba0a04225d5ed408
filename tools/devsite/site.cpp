/*
 * Keeps the state of the site in memory behind one mutex and decides who may stream. Pairing turns
 * a valid code into an encoder record with fresh credentials. Tokens, SRT stream ids and RTMP keys
 * are later looked up against those records, and the two stream lookups share one matching
 * routine. Recordings get their file names here, while the ingest creates the files. Methods whose
 * names end in "Locked" expect the caller to hold the mutex, and results are handed out as copies,
 * so they stay valid after it is released.
 */
#include "site.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "say.h"
#include "util/text.h"
#include "util/url.h"

namespace devsite {

namespace {

constexpr int kMaxWrongCodes = 5;
constexpr size_t kMaxName = 200;
constexpr size_t kMaxStatus = 1000;

// Fills all n bytes or ends the program, so no caller ever builds a code or token from a partly
// filled buffer. A read may return fewer bytes than asked, hence the loop.
void readRandom(unsigned char* out, size_t n) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  while (fd >= 0 && got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (fd >= 0) ::close(fd);
  if (got != n) {
    std::fprintf(stderr, "devsite: the random source failed\n");
    std::exit(1);
  }
}

std::string randomCode() {
  // Rejection sampling keeps the six digits uniform.
  for (;;) {
    unsigned char b[4];
    readRandom(b, sizeof b);
    const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
                            (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
    // 32 bits give 4294967296 values, which 1000000 does not divide. Without the limit, codes
    // 000000 to 967295 would come up slightly more often. A draw of 1000042 gives "000042", the
    // zeros being part of the code.
    constexpr std::uint32_t kLimit = 4294000000u;  // a multiple of 1000000
    if (v < kLimit) return util::format("%06u", v % 1000000u);
  }
}

// Suffixes of extra renditions: digits followed by "p" ("360p").
bool isSuffix(std::string_view s) {
  if (s.size() < 2 || s.back() != 'p') return false;
  return std::all_of(s.begin(), s.end() - 1, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  readRandom(b.data(), b.size());
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string streamName(std::string_view name) {
  std::string out;
  bool dash = false;
  for (char c : name) {
    const char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      // The "-" is written only once another kept character follows, so a name neither starts nor
      // ends with one. "Cam #2!" becomes "cam-2".
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += l;
      if (out.size() >= 32) break;
    } else {
      dash = true;
    }
  }
  return out.empty() ? "encoder" : out;
}

// refuse_ is read from settings_, not from the parameter, which has been moved from by then. This
// relies on settings_ being declared before refuse_ in the class.
Site::Site(Settings settings) : settings_(std::move(settings)), refuse_(settings_.refuseTokens) {
  code_ = settings_.firstCode.empty() ? randomCode() : settings_.firstCode;
}

std::string Site::code() const {
  util::MutexLock l(mu_);
  return code_;
}

void Site::newCodeLocked() {
  code_ = randomCode();
  wrongCodes_ = 0;
  say("pairing code %s", code_.c_str());
}

util::Result<Encoder> Site::pair(std::string_view code, std::string_view name) {
  // Cut before the comparison below, so that an overlong name pairing again still equals its
  // stored, shortened form.
  std::string given(name.substr(0, kMaxName));
  util::MutexLock l(mu_);
  if (!util::constantTimeEquals(util::trimSpace(code), code_)) {
    if (++wrongCodes_ >= kMaxWrongCodes) {
      // Logged before the new code is made, since that resets the counter.
      say("%d wrong pairing codes in a row", wrongCodes_);
      newCodeLocked();
    }
    return util::Error("this pairing code is not valid. Check the code that the site shows");
  }
  Encoder e;
  e.token = randomHex(32);
  e.name = given;
  e.rtmpKey = randomHex(10);
  e.passphrase = settings_.passphrase ? *settings_.passphrase : randomHex(12);
  // The same name pairing again replaces the earlier pairing and keeps its
  // stream name; another name gets a stream name not yet taken.
  const std::string base = streamName(given);
  auto same =
      std::find_if(encoders_.begin(), encoders_.end(), [&](const Encoder& o) { return o.name == given; });
  if (same != encoders_.end()) {
    e.stream = same->stream;
    encoders_.erase(same);
  } else {
    e.stream = base;
    // Different names can give the same base: after "Cam" has taken "cam", an encoder named "CAM"
    // gets "cam-2", and the next such name "cam-3".
    for (int n = 2; std::any_of(encoders_.begin(), encoders_.end(),
                                [&](const Encoder& o) { return o.stream == e.stream; });
         n++) {
      e.stream = util::format("%s-%d", base.c_str(), n);
    }
  }
  encoders_.push_back(e);
  say("paired %s as stream %s", util::goQuote(given).c_str(), e.stream.c_str());
  newCodeLocked();
  return e;
}

std::optional<Encoder> Site::byToken(std::string_view token) const {
  util::MutexLock l(mu_);
  if (refuse_ || token.empty()) return std::nullopt;
  std::optional<Encoder> found;
  for (const auto& e : encoders_) {
    // The loop goes on after a match, so its length does not tell which entry matched.
    if (util::constantTimeEquals(token, e.token)) found = e;
  }
  return found;
}

bool Site::setStatus(std::string_view token, std::string_view text) {
  std::string status(text.substr(0, kMaxStatus));
  util::MutexLock l(mu_);
  if (refuse_ || token.empty()) return false;
  for (auto& e : encoders_) {
    if (!util::constantTimeEquals(token, e.token)) continue;
    // Only a changed text is logged and stored, but a repeated one still counts as success.
    if (e.status != status) {
      say("status of %s: %s", e.stream.c_str(), util::goQuote(status).c_str());
      e.status = status;
    }
    return true;
  }
  return false;
}

// Tries the whole name first, then the part before the last "_". Neither generated stream names
// nor hexadecimal keys contain "_", so the split is unambiguous: "cam_360p" finds encoder "cam"
// and yields stream "cam_360p". With a key, the result still carries the stream name, never the
// key.
std::optional<Admission> Site::admitLocked(std::string_view name, bool byKey) const {
  if (refuse_) return std::nullopt;
  // The pointer leads into encoders_, so it is good only while the mutex is held; the encoder is
  // copied into the Admission.
  auto match = [&](std::string_view want) REQUIRES(mu_) -> const Encoder* {
    for (const auto& e : encoders_) {
      const std::string& have = byKey ? e.rtmpKey : e.stream;
      if (byKey ? util::constantTimeEquals(want, have) : want == have) return &e;
    }
    return nullptr;
  };
  if (const Encoder* e = match(name)) return Admission{*e, e->stream};
  const auto us = name.rfind('_');
  if (us == std::string_view::npos || !isSuffix(name.substr(us + 1))) return std::nullopt;
  if (const Encoder* e = match(name.substr(0, us))) {
    return Admission{*e, e->stream + std::string(name.substr(us))};
  }
  return std::nullopt;
}

std::optional<Admission> Site::admitStreamId(std::string_view given) const {
  constexpr std::string_view kPrefix = "#!::";
  // Some FFmpeg versions pass the stream id on as it stood in the address,
  // still escaped as a query value.
  std::string decoded(given);
  // An id that already has the prefix is left alone, as unescaping could alter a "+" or "%" in it.
  // If unescaping fails, the text stays as given and the prefix check below rejects it.
  if (!util::startsWith(decoded, kPrefix)) {
    if (auto plain = util::queryUnescape(given)) decoded = *plain;
  }
  const std::string_view streamid = decoded;
  if (!util::startsWith(streamid, kPrefix)) return std::nullopt;
  std::string resource, mode;
  // Fields without "=" and unknown keys are skipped, and the last of a repeated key wins.
  // "#!::r=live/cam,m=publish" leaves "live/cam" and "publish".
  for (const auto& field : util::split(streamid.substr(kPrefix.size()), ',')) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = field.substr(0, eq);
    if (key == "r") resource = field.substr(eq + 1);
    if (key == "m") mode = field.substr(eq + 1);
  }
  constexpr std::string_view kApp = "live/";
  if (mode != "publish" || !util::startsWith(resource, kApp)) return std::nullopt;
  util::MutexLock l(mu_);
  return admitLocked(std::string_view(resource).substr(kApp.size()), false);
}

std::optional<Admission> Site::admitRtmpKey(std::string_view key) const {
  util::MutexLock l(mu_);
  return admitLocked(key, true);
}

std::string Site::newRecording(const std::string& dir, const std::string& stream,
                               const std::string& transport, const std::string& ext) {
  util::MutexLock l(mu_);
  std::string path;
  for (int n = 1;; n++) {
    path = util::format("%s/%s-%d.%s", dir.c_str(), stream.c_str(), n, ext.c_str());
    struct stat st {};
    // The list is checked as well as the disk, because a path handed out a moment ago may not
    // exist as a file yet. Checking and adding under one lock keeps two streams from getting the
    // same path.
    const bool taken =
        ::stat(path.c_str(), &st) == 0 || std::any_of(recordings_.begin(), recordings_.end(),
                                                      [&](const Recording& r) { return r.path == path; });
    if (!taken) break;
  }
  recordings_.push_back(Recording{stream, path, transport, true});
  return path;
}

void Site::closeRecording(const std::string& path) {
  util::MutexLock l(mu_);
  for (auto& r : recordings_) {
    if (r.path == path) r.open = false;
  }
}

std::vector<Recording> Site::recordings() const {
  util::MutexLock l(mu_);
  return recordings_;
}

// Affects token lookups, status reports and new stream admissions. Pairing does not look at it,
// and streams already admitted are not ended here.
void Site::setRefuseTokens(bool on) {
  util::MutexLock l(mu_);
  if (refuse_ != on) say("%s", on ? "refusing every token (401)" : "accepting tokens again");
  refuse_ = on;
}

bool Site::refuseTokens() const {
  util::MutexLock l(mu_);
  return refuse_;
}

std::vector<Encoder> Site::encoders() const {
  util::MutexLock l(mu_);
  return encoders_;
}

}  // namespace devsite
