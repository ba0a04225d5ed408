// devsite on its own: the site endpoints as the encoder meets them, and an
// SRT ingest that admits only the right stream id with the right passphrase
// and goes on receiving through a lossy, slow path.

#include <gtest/gtest.h>

#include <mutex>

#include "harness.h"
#include "support/impair.h"
#include "support/processes.h"
#include "support/wait.h"
#include "util/http_client.h"
#include "util/process.h"
#include "util/text.h"

namespace {

using namespace std::chrono_literals;
using e2e::Json;
using testing_support::Impair;
using testing_support::TempDir;
using testing_support::waitUntil;

// Status 0 means that no HTTP answer came back at all. It equals none of the codes the tests
// expect, so a failed connection shows up as a plain mismatch.
struct Call {
  long status = 0;
  Json json;
};

// An empty token leaves out the Authorization header altogether, which is how the tests make an
// unauthenticated request. The form is encoded into the body, and only a POST declares its content
// type.
Call call(const std::string& method, const std::string& url, const std::string& token,
          const util::FormFields& form = {}) {
  // One client serves all calls in the process; 10 s is its timeout.
  static const util::HttpClient client(10s);
  std::vector<std::pair<std::string, std::string>> headers;
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
  if (method == "POST") headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  auto res = client.send({method, url, headers, util::formEncode(form)}, 1 << 16);
  if (!res) return {};
  return {res->status, e2e::Reply{res->status, res->body}.json()};
}

// Debian's FFmpeg sending a test picture in real time to `target`, with its
// console kept.
class Sender {
 public:
  // The given options land after the input, so FFmpeg applies them to the output: "-t 4" limits
  // what is sent. The target must stay the last argument of the list.
  Sender(const std::string& target, const std::vector<std::string>& encoding) {
    std::vector<std::string> args = {"-hide_banner", "-loglevel", "error",
                                     "-nostdin",     "-re",       "-f",
                                     "lavfi",        "-i",        "testsrc2=size=640x360:rate=30"};
    args.insert(args.end(), encoding.begin(), encoding.end());
    // A keyframe every 30 frames is one per second at the source's 30 frames a second.
    args.insert(args.end(), {"-c:v", "libx264", "-g", "30", "-f", "mpegts", target});
    auto started = util::ChildProcess::start("/usr/bin/ffmpeg", args);
    // A constructor cannot return the error, so it is kept as the console text and child_ stays
    // null. Callers check started() before they use wait(), which dereferences child_.
    if (!started) {
      console_ = "ffmpeg did not start: " + started.error().text;
      return;
    }
    child_ = std::move(*started);
    // Both pipes are emptied on a thread of their own for as long as FFmpeg runs; otherwise a full
    // pipe would block it in the middle of the stream.
    drain_ = testing_support::drainPipes({child_->stdoutFd(), child_->stderrFd()},
                                         [this](int, std::string_view bytes) {
                                           // Runs on the drain thread while the test may be
                                           // calling console(), hence the lock.
                                           std::lock_guard<std::mutex> l(mu_);
                                           console_.append(bytes);
                                         });
  }
  // The kill comes first, because FFmpeg would otherwise hold its pipes open and the join could
  // wait for as long as it goes on sending. The join is needed even after a normal end: the
  // thread's callback uses mu_ and console_, and destroying a joinable std::thread terminates the
  // process.
  ~Sender() {
    if (child_) child_->kill();
    if (drain_.joinable()) drain_.join();
  }
  bool started() const { return child_ != nullptr; }
  // Waits for FFmpeg to end by itself; its exit status.
  int wait() { return child_->wait(); }
  // Returns a copy taken under the lock, since the drain thread may append more at any moment.
  std::string console() const {
    std::lock_guard<std::mutex> l(mu_);
    return console_;
  }

 private:
  std::unique_ptr<util::ChildProcess> child_;
  std::thread drain_;
  // Guards console_; mutable so that the const console() can lock it.
  mutable std::mutex mu_;
  std::string console_;
};

// Success, or the error as the failure.
::testing::AssertionResult done(const util::Status& status) {
  // A Status that holds something is an error, so the sense is turned round here for ASSERT_TRUE,
  // and the error's text becomes the failure message.
  if (status) return ::testing::AssertionFailure() << status->text;
  return ::testing::AssertionSuccess();
}

// A paired encoder's stream address on devsite's SRT ingest.
struct SrtAddress {
  int port = 0;       // of the ingest
  std::string query;  // "streamid=...&passphrase=...&pbkeylen=16"
};

// Pairs an encoder called `name`; its stream address, with port 0 when
// pairing or the configuration failed.
SrtAddress pairForSrt(const e2e::DevSite& site, const std::string& name) {
  // Pairing uses up the code, and site.code() goes on returning the first one, so this works once
  // for each DevSite.
  Call ok = call("POST", site.url() + "/api/encoder/pair", "", {{"code", site.code()}, {"name", name}});
  Call cfg = call("GET", site.url() + "/api/encoder/config", ok.json.value("token", ""));
  const std::string srt = cfg.json.value("srt", "");  // srt://127.0.0.1:PORT?streamid=...
  const auto colon = srt.rfind(':');
  const auto question = srt.find('?');
  SrtAddress a;
  long long port = 0;
  // The checks for npos come first, so the substring is taken only when both marks were found.
  if (colon == std::string::npos || question == std::string::npos ||
      !util::parseInt64(srt.substr(colon + 1, question - colon - 1), &port)) {
    return a;
  }
  a.port = static_cast<int>(port);
  // The stream id is already escaped in the address and is carried over as it stands; the
  // passphrase arrives as plain text in the JSON and has to be escaped here.
  a.query = srt.substr(question + 1) + "&passphrase=" + util::queryEscape(cfg.json.value("passphrase", "")) +
            "&pbkeylen=16";
  return a;
}

// The open recording's size in bytes as devsite shows it; -1 when there is
// no open recording.
long long openRecordingBytes(const e2e::DevSite& site) {
  // Takes the first open recording in the list. Zero and -1 differ: zero is a recording that is
  // open but has no bytes yet.
  const Json s = site.state();
  if (!s.is_object() || !s.contains("recordings")) return -1;
  for (const auto& r : s.at("recordings")) {
    if (r.value("open", false)) return r.value("bytes", 0LL);
  }
  return -1;
}

TEST(DevSite, PairsWithTheShownCodeOnlyAndServesThePairedToken) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  const std::string pair = site.url() + "/api/encoder/pair";

  // The conditional picks a code that is sure to differ from the shown one. A single wrong try
  // does not replace the code, so the right one still works in the next step.
  Call wrong =
      call("POST", pair, "", {{"code", site.code() == "000000" ? "000001" : "000000"}, {"name", "a"}});
  EXPECT_EQ(wrong.status, 403);
  EXPECT_NE(wrong.json.value("error", ""), "");

  Call ok = call("POST", pair, "", {{"code", site.code()}, {"name", "Studio Mac"}});
  ASSERT_EQ(ok.status, 200);
  const std::string token = ok.json.value("token", "");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(ok.json.value("name", ""), "Studio Mac");
  // Each pairing uses up its code.
  EXPECT_NE(site.state().value("code", ""), site.code());
  EXPECT_EQ(call("POST", pair, "", {{"code", site.code()}, {"name", "b"}}).status, 403);

  Call cfg = call("GET", site.url() + "/api/encoder/config", token);
  ASSERT_EQ(cfg.status, 200);
  EXPECT_EQ(cfg.json.value("usable", false), true);
  EXPECT_TRUE(util::startsWith(cfg.json.value("srt", ""), "srt://127.0.0.1:")) << cfg.json.dump();
  EXPECT_TRUE(
      util::contains(cfg.json.value("srt", ""), "streamid=%23%21%3A%3Ar%3Dlive%2Fstudio-mac%2Cm%3Dpublish"))
      << cfg.json.dump();
  // libsrt refuses passphrases shorter than 10 characters.
  EXPECT_GE(cfg.json.value("passphrase", "").size(), 10u);
  EXPECT_TRUE(util::startsWith(cfg.json.value("rtmp_url", ""), "rtmp://127.0.0.1:"));
  EXPECT_NE(cfg.json.value("rtmp_key", ""), "");
  EXPECT_NE(cfg.json.value("watch", ""), "");

  Call status = call("POST", site.url() + "/api/encoder/status", token, {{"status", "Open, not sending"}});
  ASSERT_EQ(status.status, 200);
  // Compares the dumped text, so the order of the keys and the absence of further ones are checked
  // as well as the values.
  EXPECT_EQ(status.json.dump(), R"({"live":false,"kbps":0,"viewers":0})");

  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", "other").status, 401);
  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", "").status, 401);
  // The switch makes devsite refuse even the paired token. Once it is off again the same token
  // must work, which shows that refusing did not undo the pairing.
  ASSERT_EQ(site.post("/devsite/refuse", {{"on", "1"}}).status, 200);
  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", token).status, 401);
  EXPECT_EQ(call("POST", site.url() + "/api/encoder/status", token, {{"status", "x"}}).status, 401);
  ASSERT_EQ(site.post("/devsite/refuse", {{"on", "0"}}).status, 200);
  EXPECT_EQ(call("GET", site.url() + "/api/encoder/config", token).status, 200);
}

// A relay in front of the SRT ingest: the handed-out address names the
// relay's port, the ingest keeps its own.
TEST(DevSite, HandsOutTheSrtPortOfARelayInFrontOfTheIngest) {
  TempDir dir;
  // Nothing has to listen on 40999: only the address in the configuration is looked at, and no
  // stream is sent.
  e2e::DevSite site(dir, {"-srt-advertise-port", "40999"});
  ASSERT_EQ(site.failure(), "");
  EXPECT_EQ(pairForSrt(site, "cam").port, 40999) << site.console();
}

TEST(DevSite, FiveWrongCodesInARowReplaceTheCode) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  const std::string wrong = site.code() == "000000" ? "000001" : "000000";
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(call("POST", site.url() + "/api/encoder/pair", "", {{"code", wrong}}).status, 403);
  }
  // The code that was right at the start is refused now, which is what shows that it was replaced.
  EXPECT_EQ(call("POST", site.url() + "/api/encoder/pair", "", {{"code", site.code()}}).status, 403);
}

TEST(DevSite, SrtIngestAdmitsOnlyAPublishingStreamIdOfAnEncoderWithItsPassphrase) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  Call ok = call("POST", site.url() + "/api/encoder/pair", "", {{"code", site.code()}, {"name", "cam"}});
  ASSERT_EQ(ok.status, 200);
  Call cfg = call("GET", site.url() + "/api/encoder/config", ok.json.value("token", ""));
  const std::string srt = cfg.json.value("srt", "");
  // Only scheme, host and port are kept; each row supplies its own query.
  const std::string base = srt.substr(0, srt.find('?'));
  const std::string pass = cfg.json.value("passphrase", "");

  const struct {
    const char* what;
    std::string streamid;  // as it stands in the address
    std::string passphrase;
    const char* recorded;  // stream name of the recording, or nullptr when refused
  } cases[] = {
      {"main, escaped", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Dpublish", pass, "cam"},
      {"extra, fields reversed", "%23%21%3A%3Am%3Dpublish%2Cr%3Dlive%2Fcam_360p", pass, "cam_360p"},
      {"wrong passphrase", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Dpublish", "not-the-passphrase", nullptr},
      {"no passphrase", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Dpublish", "", nullptr},
      {"unknown stream", "%23%21%3A%3Ar%3Dlive%2Fother%2Cm%3Dpublish", pass, nullptr},
      {"not publishing", "%23%21%3A%3Ar%3Dlive%2Fcam%2Cm%3Drequest", pass, nullptr},
      {"suffix that is no rendition", "%23%21%3A%3Ar%3Dlive%2Fcam_x%2Cm%3Dpublish", pass, nullptr},
  };
  // Counts recordings over all rows, since devsite keeps the earlier ones: the first accepted row
  // waits for one closed recording, the second for two.
  size_t recordings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // FFmpeg takes connect_timeout in milliseconds, so a connection attempt is given up after 4 s,
    // well inside the 30 s limit of the run.
    std::string target = base + "?streamid=" + c.streamid + "&mode=caller&connect_timeout=4000";
    if (!c.passphrase.empty()) target += "&passphrase=" + util::queryEscape(c.passphrase) + "&pbkeylen=16";
    util::RunOptions opts;
    opts.timeout = 30s;
    auto run = util::runCollect(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=30",
         "-t", "1", "-c:v", "libx264", "-f", "mpegts", target},
        opts);
    ASSERT_TRUE(run) << run.error().text;
    // FFmpeg must succeed exactly in the rows that expect a recording; a refused caller has to
    // notice the refusal too.
    EXPECT_EQ(run->exitCode == 0, c.recorded != nullptr) << run->output;
    if (c.recorded == nullptr) {
      // A refused caller must leave no recording behind, not even an empty one.
      EXPECT_EQ(site.state()["recordings"].size(), recordings);
      continue;
    }
    recordings++;
    std::vector<Json> closed;
    // The recording may close a little after FFmpeg has exited, so the list is polled.
    waitUntil(
        [&] {
          closed = site.closedRecordings();
          return closed.size() >= recordings;
        },
        5s, 100ms);
    // Must be an ASSERT, as back() on an empty list is undefined. The exact count also catches a
    // caller that was recorded twice.
    ASSERT_EQ(closed.size(), recordings) << site.console();
    EXPECT_EQ(closed.back().value("stream", ""), c.recorded);
    const e2e::Probe p = e2e::probe(closed.back().value("path", ""));
    EXPECT_TRUE(p.ok) << p.error;
    EXPECT_EQ(p.video, "h264");
  }
}

// Packets lost beyond repair (SRT gives a packet up once it is too late) are
// skipped by the ingest: after seconds of a path that loses a tenth of the
// packets with a round trip of 600 ms, its recording goes on growing.
TEST(DevSite, SrtIngestGoesOnReceivingThroughLossAndDelay) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  const SrtAddress ingest = pairForSrt(site, "cam");
  ASSERT_NE(ingest.port, 0) << site.console();
  auto relay = Impair::start(Impair::Protocol::Udp, ingest.port);
  ASSERT_TRUE(relay) << relay.error().text;
  Impair& path = **relay;

  // The sender is given the relay's port, not the ingest's, so that all its packets pass through
  // the impaired path. The bitrate of 2 Mbit/s is about 250 kB a second.
  Sender sender(util::format("srt://127.0.0.1:%d?%s&mode=caller&connect_timeout=10000", path.port(),
                             ingest.query.c_str()),
                {"-b:v", "2M", "-maxrate", "2M", "-bufsize", "1M"});
  ASSERT_TRUE(sender.started()) << sender.console();
  // The stream has to be up before the path gets worse; the handshake is not what is under test.
  ASSERT_TRUE(waitUntil([&] { return openRecordingBytes(site) > 0; }, 30s, 100ms))
      << sender.console() << site.console();

  ASSERT_TRUE(done(path.command("loss 10")));
  ASSERT_TRUE(done(path.command("delay 300")));
  // Some seconds of it: until enough packets were lost.
  EXPECT_TRUE(waitUntil(
      [&] {
        // Stats may fail, in which case the next poll tries again. Drops in both directions count,
        // as SRT's acknowledgements and loss reports travel back through the relay. At 2 Mbit/s in
        // 1316-byte payloads some 190 packets go up each second, so a tenth lost reaches 150 in
        // about 8 s.
        auto s = path.stats();
        return s && s->up.droppedPackets + s->down.droppedPackets >= 150;
      },
      60s, 100ms));
  ASSERT_TRUE(done(path.command("clear")));

  const long long cleared = openRecordingBytes(site);
  // Rules out -1, which would mean that the recording had closed during the bad spell and leave no
  // size to measure growth from.
  ASSERT_GT(cleared, 0) << site.console();
  // One more megabyte is about 4 s of stream at the sender's rate. A recording that closes reads
  // as -1 and so can never satisfy this.
  EXPECT_TRUE(waitUntil([&] { return openRecordingBytes(site) > cleared + 1000 * 1000; }, 30s, 100ms))
      << cleared << " bytes when the path was cleared, " << openRecordingBytes(site) << " now\n"
      << sender.console() << site.console();
}

// A caller that closes finds its whole stream recorded: its last packets,
// still in the ingest's latency buffer when the connection ends, too.
TEST(DevSite, SrtRecordingKeepsTheLastPacketsWhenTheCallerCloses) {
  TempDir dir;
  e2e::DevSite site(dir);
  ASSERT_EQ(site.failure(), "");
  const SrtAddress ingest = pairForSrt(site, "cam");
  ASSERT_NE(ingest.port, 0) << site.console();
  const struct {
    const char* what;
    std::string options;              // of the address
    std::vector<std::string> output;  // options of FFmpeg's output
  } cases[] = {
      {"libsrt's latency", "", {}},
      {"the encoder's latency and linger", "&latency=2000000", {"-linger", "2"}},
  };
  size_t recordings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> encoding = {"-t", "4"};
    encoding.insert(encoding.end(), c.output.begin(), c.output.end());
    Sender sender(util::format("srt://127.0.0.1:%d?%s&mode=caller%s", ingest.port, ingest.query.c_str(),
                               c.options.c_str()),
                  encoding);
    ASSERT_TRUE(sender.started()) << sender.console();
    // FFmpeg has to finish by itself here: the end of the stream matters, and the kill in the
    // destructor would cut it off.
    EXPECT_EQ(sender.wait(), 0) << sender.console();
    recordings++;
    std::vector<Json> closed;
    EXPECT_TRUE(waitUntil(
        [&] {
          closed = site.closedRecordings();
          return closed.size() >= recordings;
        },
        15s, 100ms));
    ASSERT_EQ(closed.size(), recordings) << site.console();
    const e2e::Probe p = e2e::probe(closed.back().value("path", ""));
    ASSERT_TRUE(p.ok) << p.error;
    std::printf("%s: %.3f s of 4 s recorded\n", c.what, p.duration);
    // The margin of 0.1 s is three frames. Dropping what sits in the buffer would show: libsrt's
    // default latency of 120 ms would leave about 3.88 s, and the 2 s of the second row about half
    // the stream.
    EXPECT_GE(p.duration, 3.9);
  }
}

}  // namespace
