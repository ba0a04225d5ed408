#include "site/pair.h"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "app/app.h"
#include "site/api.h"
#include "site/wire.h"
#include "util/http_client.h"
#include "util/platform.h"
#include "util/text.h"
#include "util/url.h"

namespace site {
namespace {

constexpr size_t kMaxReply = 64 * 1024;
// How long the question whether a site answers over plain http may take
// (a site of this computer answers at once or not at all).
constexpr std::chrono::seconds kPlainHttpLimit{1};

bool isAlnum(unsigned char c) { return std::isalnum(c) != 0; }
bool isUnreserved(unsigned char c) { return isAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool isSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}
bool isHex(unsigned char c) { return std::isxdigit(c) != 0; }

// True when every "%" in `s` at i starts a "%XX" escape; advances i past it.
bool pctAt(std::string_view s, size_t& i) {
  if (s[i] != '%') return false;
  if (i + 2 >= s.size() || !isHex(static_cast<unsigned char>(s[i + 1])) ||
      !isHex(static_cast<unsigned char>(s[i + 2]))) {
    return false;
  }
  i += 2;
  return true;
}

// A registered name: unreserved characters, escapes, sub-delimiters and
// bytes beyond ASCII (international names).
bool validRegName(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || isUnreserved(c) || isSubDelim(c)) continue;
    if (c == '%' && pctAt(s, i)) continue;
    return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address, optionally with a zone ("%25eth0").
bool validIpLiteral(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (isHex(c) || c == ':' || c == '.') continue;
    if (c == '%') return validRegName(s.substr(i + 1)) && s.size() > i + 1;
    return false;
  }
  return s.find(':') != std::string_view::npos;
}

// A port is any run of digits, as addresses write it; one beyond 65535 is
// well formed but reaches nothing, which the connection attempt then says.
bool validPort(std::string_view digits) {
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Host part "host[:port]" or "[v6][:port]"; the host must not be empty.
bool validHostPart(std::string_view hp) {
  if (!hp.empty() && hp[0] == '[') {
    const size_t close = hp.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && (rest[0] != ':' || !validPort(rest.substr(1)))) return false;
    return validIpLiteral(hp.substr(1, close - 1));
  }
  const size_t colon = hp.rfind(':');
  const std::string_view host = hp.substr(0, colon);
  if (colon != std::string_view::npos && !validPort(hp.substr(colon + 1))) return false;
  return !host.empty() && validRegName(host);
}

bool validUserinfo(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@') continue;
    if (c == '%' && pctAt(s, i)) continue;
    return false;
  }
  return true;
}

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return isAlnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// True when the site at `address` ("https://host[:port]") answers a GET of
// its root over plain http with anything but a redirect (a site that sends
// plain http elsewhere, to https as a rule, does not serve it). Nothing of
// the pairing goes with it.
bool answersOverHttp(const std::string& address) {
  constexpr std::string_view kHttps = "https://";
  if (!util::startsWith(address, kHttps)) return false;
  const util::HttpClient plain(kPlainHttpLimit);
  const util::HttpRequest req{"GET", "http://" + address.substr(kHttps.size()) + "/", {}, ""};
  const auto res = plain.send(req, 0);
  return res && (res->status < 300 || res->status >= 400);
}

}  // namespace

util::Result<std::string> normalizeServer(std::string_view typed) {
  std::string s(util::trimUnicodeSpace(typed));
  if (s.empty()) return util::Error("enter the address of your streaming site");
  if (s.find("://") == std::string::npos) s = "https://" + s;
  const util::Error bad(std::string("that address does not look right. Example: ") + kExampleHost);

  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return bad;
  }
  const size_t colon = s.find(':');
  const std::string scheme = util::toLower(std::string_view(s).substr(0, colon));
  if (!validScheme(scheme) || s.compare(colon, 3, "://") != 0) return bad;
  if (scheme != "https" && scheme != "http") return bad;

  // The authority runs to the first "/", "?" or "#"; the rest is dropped.
  const std::string_view rest = std::string_view(s).substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return bad;
    authority = authority.substr(at + 1);
  }
  if (!validHostPart(authority)) return bad;
  return scheme + "://" + std::string(authority);
}

util::Status Pair(app::App& a, const std::string& server, const std::string& code) {
  auto address = normalizeServer(server);
  if (!address) return address.error();

  const util::FormFields form = {{"code", std::string(util::trimUnicodeSpace(code))},
                                 {"name", util::hostName()}};
  const util::HttpRequest req{"POST",
                              *address + "/api/encoder/pair",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              util::formEncode(form)};
  const util::HttpClient client(
      std::chrono::duration_cast<std::chrono::milliseconds>(kPairWait - kPlainHttpLimit));
  auto res = client.send(req, kMaxReply);
  if (!res) {
    // An address of this computer typed without a scheme was tried over
    // https: a site that answers only over http needs "http://" typed in
    // front. Anywhere else plain http is never suggested.
    const bool typedScheme = util::contains(util::trimUnicodeSpace(server), "://");
    if (!typedScheme && res.error().tag == &util::kHttpNoAnswer && util::isLoopbackAddress(*address) &&
        answersOverHttp(*address)) {
      return util::Error(kHttpsOnlyTried);
    }
    return util::Error("the site could not be reached. Check the address and the internet connection");
  }

  const pairReply reply = decodePairReply(res->body);
  if (res->status == 200 && !reply.Token.empty()) {
    {
      util::MutexLock l(a.mu);
      const app::Config before = a.cfg;
      a.cfg.Server = *address;
      a.cfg.Token = reply.Token;
      a.cfg.Name = reply.Name;
      // A pairing that the settings file does not hold would be gone at the
      // next start: it does not count.
      if (auto err = a.saveLocked()) {
        a.cfg = before;
        return util::Error("the pairing could not be saved, so this encoder is not paired (" + err->text +
                           "). Free some space or check the settings folder, then pair with a new code");
      }
      // The run that ended for the old token no longer needs saying.
      if (a.message == kNotPairedSentence) a.message.clear();
    }
    a.logf("paired with %s as %s", address->c_str(), util::goQuote(reply.Name).c_str());
    if (util::isPlainRemote(*address)) {
      a.logf("the site is reached over plain http: the token and the stream's keys travel unencrypted");
    }
    return std::nullopt;
  }
  if (!reply.Error.empty()) return util::Error(reply.Error);
  return util::Error(util::format("the site answered with an error (%ld). Check the address", res->status));
}

util::Status Unpair(app::App& a) {
  a.Stop();
  app::Config before;
  {
    util::MutexLock l(a.mu);
    before = a.cfg;
    a.cfg.Server.clear();
    a.cfg.Token.clear();
    a.cfg.Name.clear();
    // The settings file would pair it again at the next start.
    if (auto err = a.saveLocked()) {
      a.cfg = before;
      return util::Error("the encoder could not be disconnected: its settings could not be saved (" +
                         err->text + ")");
    }
  }
  if (!before.Token.empty()) {
    a.logf("unpaired from %s (%s)", before.Server.c_str(), util::goQuote(before.Name).c_str());
  }
  return std::nullopt;
}

}  // namespace site
