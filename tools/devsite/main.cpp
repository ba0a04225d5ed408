// devsite: a local stand-in for the streaming site. It pairs encoders by a
// six-digit code, hands out stream addresses on its own SRT and RTMP
// ingests, records what arrives, and reports the received bitrate back.

#include <signal.h>
#include <srt/srt.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "options.h"
#include "rtmp_ingest.h"
#include "say.h"
#include "server.h"
#include "site.h"
#include "srt_ingest.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/text.h"
#include "util/thread_annotations.h"

namespace devsite {
namespace {

// Both ingests, switched together by the control route.
class Ingests : public IngestControl {
 public:
  // A null ingest pointer means that ingest is not run, so each use below checks it first.
  Ingests(const Options& o, SrtIngest* srt, RtmpIngest* rtmp, std::string hookBase)
      : o_(o), srt_(srt), rtmp_(rtmp), hookBase_(std::move(hookBase)) {}

  // Called by serve() at start and end, and by the control route from an HTTP task. mu_ is held
  // through the whole switch, which keeps start() and stop() of the ingests to one caller at a
  // time, as RtmpIngest requires.
  util::Status setIngest(bool on) override {
    util::MutexLock l(mu_);
    if (!on) {
      if (srt_ != nullptr) srt_->stop();
      if (rtmp_ != nullptr) rtmp_->stop();
      on_ = false;
      say("ingest stopped");
      return std::nullopt;
    }
    // A restart keeps the ports that were handed out.
    if (srt_ != nullptr) {
      if (auto err = srt_->start(o_.host, srt_->port() != 0 ? srt_->port() : o_.srtPort)) return err;
    }
    if (rtmp_ != nullptr) {
      // port() is 0 until the first launch, so the option's port is asked for then. If 1935 was
      // taken and the system gave 40123, a later switch-on asks for 40123 again and the addresses
      // encoders hold stay valid.
      if (auto err = rtmp_->start(o_.host, rtmp_->port() != 0 ? rtmp_->port() : o_.rtmpPort, hookBase_)) {
        return err;
      }
    }
    if (!on_) say("ingest running");
    on_ = true;
    return std::nullopt;
  }

  // Does nothing while the ingest is off, because the nginx restart below would otherwise switch
  // RTMP on again behind setIngest().
  void dropStreams() override {
    util::MutexLock l(mu_);
    if (!on_) return;
    if (srt_ != nullptr) srt_->dropAll();
    // nginx has no way to end one publish from outside; a restart ends all.
    if (rtmp_ != nullptr && rtmp_->running()) {
      const int port = rtmp_->port();
      rtmp_->stop();
      if (auto err = rtmp_->start(o_.host, port, hookBase_)) say("%s", err->text.c_str());
    }
    say("dropped every stream");
  }

  // Waits while a switch is under way, since setIngest() and dropStreams() hold mu_ until they are
  // done.
  bool ingestOn() const override {
    util::MutexLock l(mu_);
    return on_;
  }

 private:
  // Held by reference, so the options must outlive this object; serve() passes its own parameter,
  // which does.
  const Options& o_;
  SrtIngest* const srt_ PT_GUARDED_BY(mu_);
  RtmpIngest* const rtmp_ PT_GUARDED_BY(mu_);
  const std::string hookBase_;
  mutable util::Mutex mu_;
  bool on_ GUARDED_BY(mu_) = false;
};

int serve(const Options& o, const std::string& recordings, const std::string& advertise);

// Settles what serve() takes as given: an existing recordings folder, its full path, the host to
// advertise, and whether RTMP can run.
int run(const Options& o) {
  if (auto err = util::makeDirs(o.recordings, 0755)) {
    std::fprintf(stderr, "devsite: %s\n", err->text.c_str());
    return 1;
  }
  std::error_code ec;
  // canonical() resolves an existing path, so the folder has to be made first.
  const std::string recordings = std::filesystem::canonical(o.recordings, ec).string();
  // A wildcard host can be listened on but is no destination to hand out, so loopback takes its
  // place unless -advertise names a host.
  const std::string advertise = !o.advertise.empty()                      ? o.advertise
                                : (o.host == "0.0.0.0" || o.host == "::") ? "127.0.0.1"
                                                                          : o.host;

  // A copy, because RTMP may be switched off below and the caller's options are const.
  Options opts = o;
  // A missing nginx or module is no failure: devsite goes on without RTMP, and the config route
  // then hands out no RTMP address.
  if (opts.rtmp &&
      (::access(opts.nginx.c_str(), X_OK) != 0 || ::access(opts.rtmpModule.c_str(), R_OK) != 0)) {
    say("no RTMP ingest: %s or %s is missing (Debian: apt-get install nginx libnginx-mod-rtmp)",
        opts.nginx.c_str(), opts.rtmpModule.c_str());
    opts.rtmp = false;
  }
  return serve(opts, recordings, advertise);
}

// The order matters: the site's port must be known before the hook address can be built, and the
// addresses and the control must be set before server.serve() starts the task whose handlers read
// them.
int serve(const Options& o, const std::string& recordings, const std::string& advertise) {
  // Has to come before other SRT calls; srt_cleanup() at the end is its counterpart.
  srt_startup();
  srt_setloglevel(LOG_CRIT);

  // Declared first so that it is destroyed last: both ingests and the server keep a reference to
  // it.
  Site site(Site::Settings{o.viewers, o.passphrase, o.refuseTokens, o.code});
  SrtIngest srt(site, recordings);
  RtmpIngest rtmp(site, o.nginx, o.rtmpModule, recordings);
  SiteServer server(site, o.rtmp ? &rtmp : nullptr);

  if (auto err = server.bind(o.host, o.httpPort)) {
    std::fprintf(stderr, "devsite: %s\n", err->text.c_str());
    return 1;
  }
  // nginx calls the hooks on the address the site listens on.
  const std::string hookHost = (o.host == "0.0.0.0" || o.host == "::") ? "127.0.0.1"
                               : o.host.find(':') != std::string::npos ? "[" + o.host + "]"
                                                                       : o.host;
  // Uses the port that was really bound, which differs from the option when that was 0 or taken.
  const std::string hookBase =
      util::format("http://%s:%d%s", hookHost.c_str(), server.port(), server.hookPath().c_str());
  Ingests ingests(o, o.srt ? &srt : nullptr, o.rtmp ? &rtmp : nullptr, hookBase);
  if (auto err = ingests.setIngest(true)) {
    std::fprintf(stderr, "devsite: %s\n", err->text.c_str());
    return 1;
  }
  Addresses a{advertise, server.port(), o.srt ? &srt : nullptr, o.rtmp ? &rtmp : nullptr, o.srtAdvertisePort};
  server.setAddresses(a);
  server.setControl(&ingests);
  server.serve();

  const std::string siteUrl = util::format("http://%s:%d", advertise.c_str(), server.port());
  say("site %s (open it for the pairing code and the streams)", siteUrl.c_str());
  if (o.srt) say("srt ingest on %s:%d", o.host.c_str(), srt.port());
  if (o.srt && o.srtAdvertisePort != 0) say("srt addresses handed out with port %d", o.srtAdvertisePort);
  if (o.rtmp) say("rtmp ingest rtmp://%s:%d/live", o.host.c_str(), rtmp.port());
  say("recordings in %s", recordings.c_str());
  if (o.refuseTokens) say("refusing every token (401)");
  say("pairing code %s", site.code().c_str());

  if (!o.readyFile.empty()) {
    util::JsonWriter w;
    w.beginObject()
        .key("site")
        .value(siteUrl)
        .key("srt_port")
        .value(o.srt ? srt.port() : 0)
        .key("rtmp_port")
        .value(o.rtmp ? rtmp.port() : 0)
        .key("recordings")
        .value(recordings)
        .key("code")
        .value(site.code())
        .endObject();
    // Written under another name and then renamed, so a script waiting for the ready file finds it
    // complete or not at all. By now the site and the ingests are listening.
    const std::string tmp = o.readyFile + ".tmp";
    if (!util::writeFile(tmp, w.str() + "\n", 0600) || std::rename(tmp.c_str(), o.readyFile.c_str()) != 0) {
      say("cannot write %s", o.readyFile.c_str());
    }
  }

  sigset_t wait;
  sigemptyset(&wait);
  sigaddset(&wait, SIGINT);
  sigaddset(&wait, SIGTERM);
  int sig = 0;
  // sigwait() needs these signals blocked, which main() has done before any thread was started.
  sigwait(&wait, &sig);
  say("stopping");
  // The site stops first so that no control request can start an ingest again. A hook nginx sends
  // after this goes unanswered, but RtmpIngest::stop() closes the remaining recordings itself.
  server.stop();
  ingests.setIngest(false);
  srt_cleanup();
  return 0;
}

}  // namespace
}  // namespace devsite

// An allocation failure while reading the options ends the stand-in with the
// runtime's own message, as a test tool should.
int main(int argc, char** argv) {  // NOLINT(bugprone-exception-escape)
  // Every task inherits this mask, so the interrupt reaches sigwait alone.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  // nginx would inherit this mask too, which is why RtmpIngest::launch() clears it in the child.
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  // Writing to a connection the peer has closed then gives an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  auto opts = devsite::parseOptions(std::vector<std::string>(argv + 1, argv + argc));
  if (!opts) {
    // Help arrives as an error told apart by the address of its tag. It exits with 0, a bad
    // command line with 2, and a failed start with 1.
    if (opts.error().tag == &devsite::kHelpTag) {
      std::fputs(devsite::usage().c_str(), stdout);
      return 0;
    }
    std::fprintf(stderr, "devsite: %s\n\n%s", opts.error().text.c_str(), devsite::usage().c_str());
    return 2;
  }
  return devsite::run(*opts);
}
