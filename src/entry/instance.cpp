/*
 * Decides whether a recorded page address leads to this user's running encoder, and writes the
 * small HTML file that takes a browser there. An address from readRunning has passed
 * pageAddressForm; untrustedInstance and writePageOpener rely on that form when they cut it apart
 * or paste it in unescaped. untrustedInstance looks up the port's owner in the socket tables
 * first, then sends a challenge and compares the answer with the proof made from the token. In the
 * functions that return a reason, nullopt means success, whereas from readRunning it means no
 * usable address.
 */
#include "entry/instance.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>

#include "app/app.h"
#include "app/instance_proof.h"
#include "util/fs.h"
#include "util/http_client.h"
#include "util/platform.h"
#include "util/text.h"

namespace entry {
namespace {

// A hexadecimal field of a socket table; nullopt when it is not one.
std::optional<std::uint32_t> hexField(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // Parsing stops at the first character that is no hexadecimal digit, so the end check refuses a
  // field that is only partly a number. A value above 32 bits gives an error code and so nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The listening sockets' rows of a socket table: their local address (as
// the table writes it) and port, and their user.
struct ListenRow {
  // A view into the table's text, so a row must not outlive that text.
  std::string_view address;
  std::uint32_t port = 0;
  std::uint32_t uid = 0;
};

std::vector<ListenRow> listenRows(std::string_view table) {
  constexpr std::string_view kListen = "0A";
  std::vector<ListenRow> rows;
  while (!table.empty()) {
    const size_t end = table.find('\n');
    std::string_view line = table.substr(0, end);
    // A last line without a line end is still read; the table then becomes empty and the loop
    // ends.
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    // sl, local address, remote address, state, queues, timer, retransmits, uid, ...
    std::vector<std::string_view> fields;
    // Eight fields suffice, because the user is the eighth and the rest of the line is not needed.
    while (fields.size() < 8) {
      const size_t start = line.find_first_not_of(" \t");
      if (start == std::string_view::npos) break;
      line.remove_prefix(start);
      const size_t stop = line.find_first_of(" \t");
      fields.push_back(line.substr(0, stop));
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    // The heading line drops out here too, as its fourth field is not the listening state.
    if (fields.size() < 8 || fields[3] != kListen) continue;
    // For "0100007F:4599" the address is "0100007F" and the port 0x4599, which is 17817.
    const size_t colon = fields[1].rfind(':');
    if (colon == std::string_view::npos) continue;
    const auto port = hexField(fields[1].substr(colon + 1));
    std::uint32_t uid = 0;
    // Unlike the port, the user is written in decimal.
    const auto [uidEnd, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (!port || ec != std::errc() || uidEnd != fields[7].data() + fields[7].size()) continue;
    rows.push_back({fields[1].substr(0, colon), *port, uid});
  }
  return rows;
}

// Needs an address of pageAddressForm: the port is what stands between the fixed start and the
// next slash, and std::stoi throws when there are no digits.
int portOf(const std::string& address) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  return std::stoi(address.substr(kStart.size(), address.find('/', kStart.size()) - kStart.size()));
}

}  // namespace

bool pageAddressForm(std::string_view address) {
  constexpr std::string_view kStart = "http://127.0.0.1:";
  constexpr std::string_view kToken = "/?k=";
  if (!util::startsWith(address, kStart)) return false;
  address.remove_prefix(kStart.size());
  const size_t digits = address.find_first_not_of("0123456789");
  // The length limit keeps std::stoi within range below, and refusing a leading zero rules out
  // port 0 and second spellings such as "080". "99999" passes here and fails the next test.
  if (digits == 0 || digits > 5 || digits == std::string_view::npos || address[0] == '0') return false;
  if (std::stoi(std::string(address.substr(0, digits))) > 65535) return false;
  address.remove_prefix(digits);
  if (!util::startsWith(address, kToken)) return false;
  address.remove_prefix(kToken.size());
  // The exact length means that nothing can follow the token, which keeps quotes and markup out of
  // the page written later.
  return address.size() == 32 && address.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::optional<std::string> readRunning(const std::string& path) {
  auto text = util::readOwnFile(path, 0600, 4096);
  if (!text) return std::nullopt;
  std::string address(util::trimSpace(*text));
  if (!pageAddressForm(address)) return std::nullopt;
  return address;
}

std::optional<std::string> listenerNotOwnedBy(std::string_view tcp, std::string_view tcp6, int port,
                                              unsigned uid) {
  // The table writes the address's four bytes in memory order as one
  // hexadecimal number.
  const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
  bool ours = false;
  for (std::string_view table : {tcp, tcp6}) {
    for (const ListenRow& row : listenRows(table)) {
      if (row.port != static_cast<std::uint32_t>(port)) continue;
      // Tested before the address, so another user's listener on this port ends the search even
      // when ours was already found.
      if (row.uid != uid) {
        return util::format("the listener on port %d belongs to another user (uid %u)", port, row.uid);
      }
      if (table.data() == tcp.data() && hexField(row.address) == loopback) ours = true;
    }
  }
  if (!ours) return util::format("nothing listens on 127.0.0.1:%d", port);
  return std::nullopt;
}

std::optional<std::string> untrustedInstance(const std::string& address) {
  const int port = portOf(address);
  switch (util::kBuiltPlatform) {
    case util::Platform::Linux:
    case util::Platform::Windows: {
      const auto tcp = util::readFile("/proc/net/tcp");
      if (!tcp) return "the system's table of sockets cannot be read";
      // A missing IPv6 table counts as empty, while the IPv4 table is required because it alone
      // can show the listener sought.
      if (auto why =
              listenerNotOwnedBy(*tcp, util::readFile("/proc/net/tcp6").value_or(""), port, ::geteuid())) {
        return why;
      }
      break;
    }
    case util::Platform::Darwin: break;  // no table of owners to read: the challenge alone decides
  }
  const std::string token = address.substr(address.find("?k=") + 3);
  // Made anew for each check, so that an answer recorded earlier does not fit.
  const std::string challenge = app::randToken();
  util::HttpClient client(std::chrono::seconds(2));
  auto res =
      client.send({"GET",
                   util::format("http://127.0.0.1:%d%s?%s=%s", port, std::string(app::kInstancePath).c_str(),
                                std::string(app::kChallengeField).c_str(), challenge.c_str()),
                   {},
                   {}},
                  256);
  if (!res) return util::format("nothing answers on 127.0.0.1:%d", port);
  if (res->status != 200 || util::trimSpace(res->body) != app::instanceProof(token, challenge).value_or("")) {
    return util::format("what answers on 127.0.0.1:%d is not the encoder that wrote the file", port);
  }
  return std::nullopt;
}

// The page tries a refresh and a script, and keeps a plain link for a browser that follows
// neither.
util::Result<std::string> writePageOpener(const std::string& path, const std::string& address) {
  // The address is of pageAddressForm: nothing in it needs escaping in HTML
  // or in a script's string.
  const std::string text =
      "<!DOCTYPE html>\n"
      "<html><head><meta charset=\"utf-8\">\n"
      "<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" +
      address +
      "\">\n"
      "<title>Brenvola encoder</title>\n"
      "<script>location.replace(\"" +
      address +
      "\");</script>\n"
      "</head><body><p><a href=\"" +
      address + "\">Open the encoder page</a></p></body></html>\n";
  if (auto err = util::writeNewFile(path, text, 0600)) return *err;
  // Percent-encoded as a file address needs; the folder's name may hold
  // anything.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (const char c : path) {
    // A plain char may be negative, which would make the shifted index below negative; byte 0xC3
    // has to give "%C3".
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
        std::string_view("/-._~").find(c) != std::string_view::npos) {
      url.push_back(c);
    } else {
      url.push_back('%');
      url.push_back(kHex[b >> 4]);
      url.push_back(kHex[b & 0xf]);
    }
  }
  return url;
}

}  // namespace entry
