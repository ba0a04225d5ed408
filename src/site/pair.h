#pragma once
// Reading the site address that the user typed for pairing.

#include <string>
#include <string_view>

#include "util/result.h"

namespace site {

// The example host name offered when a typed address does not look right;
// the control page shows the same one as its placeholder.
inline constexpr const char* kExampleHost = "stream.example.com";

// The typed site address as scheme, "://" and host part (with a port if one
// was typed): surrounding white space removed, "https://" put in front when
// there is no "://", the scheme in lower case, path, query, fragment and user
// name dropped. Fails with "enter the address of your streaming site" when
// nothing is left, and with "that address does not look right. Example: "
// and kExampleHost when it does not parse as an http or https address with a
// host.
util::Result<std::string> normalizeServer(std::string_view typed);

}  // namespace site
