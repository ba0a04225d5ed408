#pragma once
// HMAC-SHA-256, for proofs between two processes of this program (OpenSSL's
// libcrypto); safe from any task.

#include <string>
#include <string_view>

namespace util {

// HMAC-SHA-256 of `message` under `key`, as 64 lower-case hexadecimal
// characters.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

}  // namespace util
