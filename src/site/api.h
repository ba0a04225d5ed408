#pragma once
// The site link: the calls with the stored token, the stream configuration,
// the heartbeat, the status answer and the shared "not paired" error.

#include <cstdint>
#include <string>

#include "app/app.h"
#include "app/server_cfg.h"
#include "util/cancel.h"
#include "util/result.h"
#include "util/url.h"

namespace site {

// The site's answer to a status report.
struct statusReply {
  bool Live = false;         // "live"
  double Kbps = 0;           // "kbps"
  std::int64_t Viewers = 0;  // "viewers"
};

// No token is stored, or the site no longer accepts it. Recognised by
// identity: err.sameAs(errNotPaired()).
const util::Error& errNotPaired();

// What the user reads after a run that ended because the site refused the
// stored token; cleared by the next successful pairing.
inline constexpr const char* kNotPairedSentence =
    "This encoder is no longer paired with the site. Disconnect it, then pair it again with a new code.";

// Calls the site with the stored address and token: `form` (when given) is
// sent URL-encoded with its fields sorted by name. Answers the body of a 200
// answer (at most 64 KiB); fails with errNotPaired without a token or on 401,
// else with a sentence for an unreachable site or another status. A cancel of
// `cancel` cuts the call short (it then fails at once).
util::Result<std::string> api(app::App& a, const std::string& method, const std::string& path,
                              const util::FormFields* form, const util::Cancel& cancel = util::Cancel())
    EXCLUDES(a.mu);
// Asks the site for the stream configuration; on success stores the watch
// address and the site's name (saved when it changed), but only while the
// site address and token it asked with are still the stored ones: an answer
// for an earlier pairing is handed back and stored nowhere. A cancel of
// `cancel` (a run's, when Stop comes) cuts the question short.
util::Result<app::serverCfg> fetchConfig(app::App& a, const util::Cancel& cancel = util::Cancel())
    EXCLUDES(a.mu);
// Reports the status text to the site when paired and stores the viewers,
// the site's live flag and its bitrate; failures change nothing.
void heartbeat(app::App& a) EXCLUDES(a.mu);

}  // namespace site
