#pragma once
// One encoder per settings folder: how a start finds the one that runs
// already, whether that one is truly this user's encoder, and how either
// start shows the page without putting its address on a command line.
// Runs on the start-up task only.

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace entry {

// True for a page address as this encoder makes it:
// "http://127.0.0.1:PORT/?k=" and 32 lower-case hexadecimal characters.
bool pageAddressForm(std::string_view address);

// The address of a running instance, trimmed; nullopt when `running` cannot
// be read or cannot be ours: it must be a regular file of this user's that
// nobody else may read or write, naming a page address of this encoder's
// form (a planted file would otherwise choose what the browser opens).
std::optional<std::string> readRunning(const std::string& path);

// Why the TCP listener on 127.0.0.1:`port` is not known to be user `uid`'s,
// from the system's socket tables in the text of /proc/net/tcp (`tcp`) and
// /proc/net/tcp6 (`tcp6`): no listener on 127.0.0.1:`port` in `tcp`, or a
// listener on that port in either table (any address) that another user
// holds. nullopt when the one there is `uid`'s.
std::optional<std::string> listenerNotOwnedBy(std::string_view tcp, std::string_view tcp6, int port,
                                              unsigned uid);

// Why the instance that `address` names (of pageAddressForm) is not to be
// trusted with the hand-over; nullopt when it is this user's encoder with
// that page token. On Linux the listener on its port must be this user's
// (listenerNotOwnedBy, on this process's socket tables); then, on every
// platform, the listener must answer a random challenge as only a holder of
// the token can (app/instance_proof.h). The token is never sent.
std::optional<std::string> untrustedInstance(const std::string& address);

// The page opener file's name in the settings folder.
inline constexpr const char* kPageOpenerFile = "open.html";

// Writes the file that sends a browser on to `address`, made anew at `path`
// with mode 0600, and gives its file:// address: the browser is started
// with that, so that the page token stands on no command line. Fails with
// "write PATH: reason".
util::Result<std::string> writePageOpener(const std::string& path, const std::string& address);

}  // namespace entry
