#pragma once
// SHA-256 and HMAC-SHA-256 (FIPS 180-4, RFC 2104), for proofs between two
// processes of this program; pure functions, safe from any task.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace util {

using Digest = std::array<std::uint8_t, 32>;

// The SHA-256 digest of `data`.
Digest sha256(std::string_view data);
// HMAC-SHA-256 of `message` under `key`.
Digest hmacSha256(std::string_view key, std::string_view message);
// A digest as 64 lower-case hexadecimal characters.
std::string toHex(const Digest& d);

}  // namespace util
