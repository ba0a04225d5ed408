#pragma once
// How a second start tells a running encoder of this settings folder from
// anything else that listens on the port its `running` file names, without
// sending the page token: it sends a random challenge, and only a process
// that holds the token can answer it. Pure; safe from any task.

#include <optional>
#include <string>
#include <string_view>

namespace app {

// The path that answers a challenge; the one request the page token does
// not guard. The challenge is the query parameter kChallengeField.
inline constexpr std::string_view kInstancePath = "/api/instance";
inline constexpr std::string_view kChallengeField = "challenge";

// The answer to `challenge` under the page token `token`: HMAC-SHA-256 of
// the challenge, in hexadecimal; nullopt when the challenge is not 32
// lower-case hexadecimal characters (as the asking start makes it).
std::optional<std::string> instanceProof(std::string_view token, std::string_view challenge);

}  // namespace app
