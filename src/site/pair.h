#pragma once
// Pairing with the site by a one-time code, and unpairing.

#include <chrono>
#include <string>
#include <string_view>

#include "app/app.h"
#include "util/result.h"

namespace site {

// The example host name offered when a typed address does not look right;
// the control page shows the same one as its placeholder.
inline constexpr const char* kExampleHost = "stream.example.com";

// Why a pairing failed when the address of this computer itself was typed
// without a scheme, https found no site there, and the same address answers
// over plain http. Plain http is never suggested for another host: the code,
// the token and the stream's keys would travel unencrypted.
inline constexpr const char* kHttpsOnlyTried =
    "the site could not be reached over https. If the site uses http, type http:// in front of the address";

// The typed site address as scheme, "://" and host part (with a port if one
// was typed): surrounding white space removed, "https://" put in front when
// there is no "://", the scheme in lower case, path, query, fragment and user
// name dropped. Fails with "enter the address of your streaming site" when
// nothing is left, and with "that address does not look right. Example: "
// and kExampleHost when it does not parse as an http or https address with a
// host.
util::Result<std::string> normalizeServer(std::string_view typed);

// The longest a pairing waits for the site, the question whether a site of
// this computer answers over plain http included: a site that holds its
// answer longer counts as not reached.
inline constexpr std::chrono::seconds kPairWait{6};

// Pairs with the site at the typed address by the typed code (sent with this
// computer's name) and stores and saves the site, token and name it answers.
// Plain http is used only when typed ("http://"). Fails with
// normalizeServer's sentence, kHttpsOnlyTried (an address of this computer
// typed without a scheme, whose host answers a plain http GET of its root
// other than by a redirect; asked only then, and without the code), "the
// site could not be reached..." (also when it gave no answer within
// kPairWait),
// the site's own error, "the site answered with an error (N)..." or, when
// the settings file cannot be written, "the pairing could not be saved..."
// (the encoder then stays as it was).
util::Status Pair(app::App& a, const std::string& server, const std::string& code) EXCLUDES(a.mu);
// Stops any run and forgets the site, token and name (saved). When the
// settings file cannot be written it keeps them and fails with "the encoder
// could not be disconnected...".
util::Status Unpair(app::App& a) EXCLUDES(a.mu);

}  // namespace site
