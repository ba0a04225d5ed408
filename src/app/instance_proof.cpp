#include "app/instance_proof.h"

#include "util/sha256.h"

namespace app {

std::optional<std::string> instanceProof(std::string_view token, std::string_view challenge) {
  if (challenge.size() != 32 || challenge.find_first_not_of("0123456789abcdef") != std::string_view::npos) {
    return std::nullopt;
  }
  // A fixed prefix keeps this answer apart from any other use of the token.
  return util::toHex(util::hmacSha256(token, "brenvola-encoder instance " + std::string(challenge)));
}

}  // namespace app
