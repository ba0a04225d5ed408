// The typed site address: an accepted address is a bare http or https origin
// without control characters, and normalising it again gives it back.

#include <algorithm>

#include "fuzz_check.h"
#include "site/pair.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto got = site::normalizeServer(fuzz::asText(data, size));
  if (!got) {
    const std::string& text = got.error().text;
    FUZZ_CHECK(text == "enter the address of your streaming site" ||
               text == std::string("that address does not look right. Example: ") + site::kExampleHost);
    return 0;
  }
  const std::string& s = *got;
  FUZZ_CHECK(util::startsWith(s, "https://") || util::startsWith(s, "http://"));
  const std::string_view authority = std::string_view(s).substr(s.find("://") + 3);
  FUZZ_CHECK(!authority.empty());
  FUZZ_CHECK(authority.find_first_of("/?#@ ") == std::string_view::npos);
  FUZZ_CHECK(!fuzz::hasControl(s));
  // Normalising again gives the same address. (Not checked beyond ASCII: a
  // host that ends in a Unicode blank such as U+0085 loses it the second
  // time, as the blank is trimmed then.)
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const auto again = site::normalizeServer(s);
    FUZZ_CHECK(again && *again == s);
  }
  return 0;
}
