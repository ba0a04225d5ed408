#pragma once
// What travels between the encoder and the site apart from the transport:
// reading the site's JSON answers and making the status text.

#include <string>
#include <string_view>

#include "app/run_state.h"
#include "site/api.h"
#include "util/result.h"

namespace site {

// The site's answer to a pairing request. The members have no JSON keys of
// their own: each is found under its member name in any letter case.
struct pairReply {
  std::string Token;
  std::string Name;
  std::string Error;
};

// Reads the first JSON value of `body` (whatever follows is not read) as a
// stream configuration. Fails with the JSON reader's
// sentence when the body holds no complete value, the value is neither an
// object nor null, or a known key holds a value of the wrong type.
util::Result<app::serverCfg> decodeServerCfg(std::string_view body);

// Reads a status answer as decodeServerCfg does; a fraction for "viewers"
// fails the whole read.
util::Result<statusReply> decodeStatusReply(std::string_view body);

// Reads a pairing answer. Never fails: a body that is not JSON, is cut short
// or holds no object leaves all members empty, and a member whose value has
// the wrong type stays empty.
pairReply decodePairReply(std::string_view body);

// The status report for the site: "Live, %.0f kbps, %.0f fps" while a live
// run is running, "Starting" before it first runs, "Reconnecting: " and the
// message while it reconnects, "Open, not sending" otherwise.
std::string statusText(app::Mode mode, app::Phase phase, std::string_view message, double kbps, double fps);

}  // namespace site
