#include "util/http_client.h"

namespace util {
HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}
std::pair<HttpResponse, std::optional<HttpError>> HttpClient::send(const HttpRequest&, size_t) const {
  return {{}, HttpError{HttpFailure::NoAnswer, "not built yet"}};
}
}  // namespace util
