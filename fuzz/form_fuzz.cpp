// The form reader of the action routes: fields encoded by the form writer
// read back in order; a field given in both the body and the address comes
// from the body, and the first value counts.

#include "fuzz_check.h"
#include "util/url.h"
#include "web/routes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Pieces in(data, size);
  util::FormFields fields;
  while (!in.empty() && fields.size() < 8) {
    std::string name = in.text();
    std::string value = in.text();
    fields.emplace_back(std::move(name), std::move(value));
  }
  const std::string encoded = util::formEncode(fields);
  FUZZ_CHECK(util::parseForm(encoded) == fields);
  for (const auto& [name, value] : fields) {
    FUZZ_CHECK(util::queryUnescape(util::queryEscape(name)) == name);
    FUZZ_CHECK(util::queryEscape(value).find_first_of("&= #") == std::string::npos);
  }

  // The raw input as a body and as the address's query.
  const std::string_view raw = fuzz::asText(data, size);
  web::Request req;
  req.method = "POST";
  req.body = std::string(raw);
  req.target = "/api/start?" + std::string(raw);
  req.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded; charset=UTF-8");
  for (const char* name : {"mode", "cam", "mic", "quality", "backup", "extra", "server", "code"}) {
    const std::string got = web::formField(req, name);
    const auto want = util::formValue(util::parseForm(raw), name);
    FUZZ_CHECK(got == want.value_or(""));
  }
  // Without the form type the body is not read.
  web::Request plain = req;
  plain.headers.clear();
  plain.body = "mode=live&cam=x";
  plain.target = "/api/start?" + encoded;
  for (const auto& [name, value] : fields) {
    if (name == "mode" || name == "cam") continue;
    FUZZ_CHECK(web::formField(plain, name) == util::formValue(fields, name).value_or(""));
  }
  return 0;
}
