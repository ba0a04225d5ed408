/*
 * Computes an HMAC-SHA-256 with OpenSSL and spells the digest out in hexadecimal, two characters a
 * byte; a failed computation gives an empty string.
 */
#include "util/hmac.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace util {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &size) == nullptr) {
    return "";
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; i++) {
    // High half first: the byte 0xa3 becomes "a3".
    out += kDigits[mac[i] >> 4];
    out += kDigits[mac[i] & 0xf];
  }
  return out;
}

}  // namespace util
