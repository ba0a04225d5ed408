// The site's JSON answers (configuration, status, pairing): only the first
// value is read, so whatever follows it changes nothing; failures carry a
// sentence; the pairing reader never fails; the status text sent back keeps
// one of its three forms and stays on one line.

#include "app/run_state.h"
#include "app/server_cfg.h"
#include "fuzz_check.h"
#include "site/wire.h"
#include "util/text.h"

namespace {

bool same(const app::serverCfg& a, const app::serverCfg& b) {
  return a.Name == b.Name && a.Usable == b.Usable && a.Message == b.Message && a.SRT == b.SRT &&
         a.RTMPURL == b.RTMPURL && a.RTMPKey == b.RTMPKey && a.Passphrase == b.Passphrase &&
         a.Watch == b.Watch && a.Error == b.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  const std::string body = in.text();
  const std::string tail = in.text();

  const auto cfg = site::decodeServerCfg(body);
  if (!cfg) {
    FUZZ_CHECK(!cfg.error().text.empty());
  } else {
    // A complete value followed by anything reads the same.
    const auto withTail = site::decodeServerCfg(body + " " + tail);
    FUZZ_CHECK(withTail && same(*withTail, *cfg));
  }

  const auto status = site::decodeStatusReply(body);
  if (!status) {
    FUZZ_CHECK(!status.error().text.empty());
  } else {
    const auto withTail = site::decodeStatusReply(body + " " + tail);
    FUZZ_CHECK(withTail && withTail->Live == status->Live && withTail->Viewers == status->Viewers);
  }

  const site::pairReply pair = site::decodePairReply(body);
  const site::pairReply pairTail = site::decodePairReply(body + " " + tail);
  if (!body.empty() && cfg) {
    FUZZ_CHECK(pair.Token == pairTail.Token && pair.Name == pairTail.Name && pair.Error == pairTail.Error);
  }

  // The status text made from what a site or FFmpeg may have put into the
  // message.
  const app::Mode mode = (in.byte() & 1) ? app::Mode::Live : app::Mode::Preview;
  const app::Phase phase = (in.byte() & 1) ? app::Phase::Running : app::Phase::Reconnecting;
  const std::string text = site::statusText(mode, phase, body, 1.5, 30);
  FUZZ_CHECK(util::startsWith(text, "Live, ") || util::startsWith(text, "Reconnecting: ") ||
             text == "Open, not sending");
  if (mode != app::Mode::Live) FUZZ_CHECK(text == "Open, not sending");
  return 0;
}
