/*
 * Sends one HTTP request with libcurl and collects the answer up to a size limit. send() checks
 * the headers and method, sets up an easy handle and hands it to perform(), which drives it
 * through a multi handle so that a cancel can interrupt the wait. onBody() stores the body as it
 * arrives and can end the transfer itself. The curl code that comes back is then sorted into an
 * answer, a bad request or no answer.
 */
#include "util/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace util {
namespace {

void initCurlOnce() {
  // curl_global_init must come before other curl calls; call_once makes concurrent first sends
  // wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Keeps at most `limit` bytes of the body; stops the transfer when more come.
struct BodySink {
  std::string* body;
  size_t limit;
  bool cut = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // The body never grows past the limit, so this cannot wrap. With limit 10 and 8 bytes held, a
  // chunk of 5 adds 2 and sets cut; a chunk of 2 fits exactly and does not.
  const size_t room = sink->limit - sink->body->size();
  if (n <= room) {
    sink->body->append(data, n);
    return n;
  }
  sink->body->append(data, room);
  sink->cut = true;
  return 0;  // anything but n ends the transfer with CURLE_WRITE_ERROR
}

bool hasLineBreakOrNul(const std::string& s) {
  // The length is given because the NUL would otherwise end the set after the line feed.
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

bool sameName(const std::string& a, const char* b) {
  const std::string_view bv(b);
  return a.size() == bv.size() && std::equal(a.begin(), a.end(), bv.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's sentence in the house form: lower-case start (acronyms such as
// "SSL" kept), no closing full stop.
std::string lowerFirst(std::string s) {
  // "Could not connect" has a lower-case second letter and becomes "could not connect"; "SSL" does
  // not and stays.
  if (s.size() > 1 && std::islower(static_cast<unsigned char>(s[1]))) {
    s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  }
  while (!s.empty() && (s.back() == '\n' || s.back() == '.')) s.pop_back();
  return s;
}

bool isRequestFailure(CURLcode rc) {
  // These codes mean that the request could not be started as given; the rest are reported as no
  // answer.
  switch (rc) {
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_NOT_BUILT_IN:
    case CURLE_BAD_FUNCTION_ARGUMENT:
    case CURLE_OUT_OF_MEMORY: return true;
    default: return false;
  }
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer of `c` to its end, or until `cancel` is cancelled: a
// cancel wakes the wait at once, so the transfer stops within moments. The
// transfer's own code, or kHttpCancelled.
Result<CURLcode> perform(CURL* c, const Cancel& cancel) {
  auto cancelled = [] { return Error("the request was cancelled", &kHttpCancelled); };
  if (cancel.cancelled()) return cancelled();
  std::unique_ptr<CURLM, MultiDeleter> m(curl_multi_init());
  if (!m || curl_multi_add_handle(m.get(), c) != CURLM_OK) return curl_easy_perform(c);
  CURLM* multi = m.get();
  CURLcode rc = CURLE_OK;
  bool finished = false;
  {
    // Ends with this block, before the multi handle is cleaned up: the destructor waits for a
    // callback running on another thread, so no wakeup reaches a dead handle.
    const OnCancel wake(cancel, [multi] { curl_multi_wakeup(multi); });
    while (!finished && !cancel.cancelled()) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
          rc = msg->data.result;
          // A result that is already in wins over a cancel that comes after it.
          finished = true;
        }
      }
      if (finished || running == 0) break;
      // A wakeup sent between the cancelled() test and this call is remembered by curl and makes
      // the poll return at once, so the cancel does not wait out the 1000 ms.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi, c);
  if (!finished && cancel.cancelled()) return cancelled();
  // The loop ended with no transfer running and no result message; without this the initial
  // CURLE_OK would pass for an answer.
  if (!finished && rc == CURLE_OK) rc = CURLE_RECV_ERROR;
  return rc;
}

}  // namespace

// The tags are told apart by address, so their equal values carry no meaning, and each must stay
// an object of its own.
const char kHttpBadRequest = 0;
const char kHttpNoAnswer = 0;
const char kHttpCancelled = 0;

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, size_t maxBody) const {
  // Nobody else holds this new cancellation, so it never ends the transfer.
  return send(request, maxBody, Cancel());
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, size_t maxBody,
                                      const Cancel& cancel) const {
  initCurlOnce();
  HttpResponse res;
  auto badRequest = [&](const std::string& why) {
    return Error("cannot make a request for " + request.url + ": " + why, &kHttpBadRequest);
  };

  for (const auto& [name, value] : request.headers) {
    // A line break would start another header, and a colon in the name would move the border
    // between name and value.
    if (name.empty() || hasLineBreakOrNul(name) || hasLineBreakOrNul(value) ||
        name.find(':') != std::string::npos) {
      return badRequest("a header is not valid");
    }
  }
  if (request.method.empty() || hasLineBreakOrNul(request.method)) return badRequest("no method");

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return badRequest("the HTTP library cannot start");
  CURL* c = h.get();
  char errbuf[CURL_ERROR_SIZE] = {0};

  // Exactly the given headers: curl's own Accept, Expect and (for bodies)
  // Content-Type are switched off unless the caller names them.
  curl_slist* raw = nullptr;
  bool ownContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (sameName(name, "Content-Type")) ownContentType = true;
    // "Name;" is curl's way of sending a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    raw = curl_slist_append(raw, line.c_str());
  }
  bool ownAccept = std::any_of(request.headers.begin(), request.headers.end(),
                               [](const auto& hd) { return sameName(hd.first, "Accept"); });
  if (!ownAccept) raw = curl_slist_append(raw, "Accept:");
  raw = curl_slist_append(raw, "Expect:");
  if (!ownContentType) raw = curl_slist_append(raw, "Content-Type:");
  // curl keeps only a pointer to the list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, ListDeleter> headers(raw);

  std::string body;
  BodySink sink{&body, maxBody};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  // Another scheme fails as an unsupported protocol, which isRequestFailure() turns into
  // kHttpBadRequest.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from using signals for its timeouts, which would not work with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment is used, but never for this computer.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

  if (request.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    // Also tells curl not to wait for a body, even when the answer's headers state a length.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    // This changes only the method word; a PUT with a body still goes through the POST options
    // below.
    if (request.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "POST" || !request.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      // With the size given, NUL bytes in the body are sent too, and an empty POST has length 0.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // Not copied by curl; the request outlives the transfer because perform() returns only when
      // it is over.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  auto rc = perform(c, cancel);
  if (!rc) return rc.error();
  // A write error with cut set is onBody() stopping at the limit, so the answer counts and is
  // marked truncated.
  const bool answered = *rc == CURLE_OK || (*rc == CURLE_WRITE_ERROR && sink.cut);
  if (!answered) {
    const std::string why = lowerFirst(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(*rc));
    if (isRequestFailure(*rc)) return badRequest(why);
    return Error(why, &kHttpNoAnswer);
  }
  long status = 0;
  // Statuses such as 404 or 500 are answers as well; only a failed transfer is an error.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  res.status = status;
  res.body = std::move(body);
  res.truncated = sink.cut;
  return res;
}

}  // namespace util
