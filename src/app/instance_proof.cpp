#include "app/instance_proof.h"

#include "util/hmac.h"

namespace app {

std::optional<std::string> instanceProof(std::string_view token, std::string_view challenge) {
  if (challenge.size() != 32 || challenge.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  // A fixed prefix keeps this answer apart from any other use of the token.
  return util::hmacSha256Hex(token, "brenvola-encoder instance " + std::string(challenge));
}

}  // namespace app
