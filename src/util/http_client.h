#pragma once
// An HTTP(S) client with an overall time limit per request. TLS always checks
// the certificate and host name against the system's trusted certificates.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "util/cancel.h"
#include "util/result.h"

namespace util {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // exactly these are sent
  std::string body;                                          // sent when not empty
};

struct HttpResponse {
  long status = 0;
  std::string body;        // at most the limit given to send()
  bool truncated = false;  // the body went on past the limit
};

// The kinds of a failed send, as the tag of its Error (`err.tag == &kHttpNoAnswer`):
extern const char kHttpBadRequest;  // the address cannot be made into a request
extern const char kHttpNoAnswer;    // no answer: cannot connect, TLS failure, time limit passed
extern const char kHttpCancelled;   // the request's cancellation came first

class HttpClient {
 public:
  explicit HttpClient(std::chrono::milliseconds timeout);
  // Sends the request and gives the answer; reads at most maxBody bytes of
  // its body (a body cut there is still an answer, with truncated set).
  // Fails with kHttpBadRequest when the address or a header cannot be made
  // into a request (a header holding a line break, a scheme other than http or
  // https), with kHttpNoAnswer otherwise. Redirects are not followed. Sends no
  // header beyond the given ones except Host and the body's framing. Safe to
  // call from several tasks.
  Result<HttpResponse> send(const HttpRequest& request, size_t maxBody) const;
  // The same, cut short when `cancel` is cancelled before the answer is
  // whole (at once when it already is): then it fails with kHttpCancelled
  // within moments, whatever the other side does.
  Result<HttpResponse> send(const HttpRequest& request, size_t maxBody, const Cancel& cancel) const;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace util
