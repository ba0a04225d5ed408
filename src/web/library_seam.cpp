/*
 * Joins httplib's server to connection handling of its own: the library's per-socket hook leads to
 * serveConnection, and answerRequest leads back into the library's request processing.
 */
#include "web/library_seam.h"

#include <sys/socket.h>

namespace web {

bool LibraryServer::answerRequest(httplib::Stream& strm, bool last, bool& closing,
                                  const std::function<void(httplib::Request&)>& onHead) {
  return process_request(strm, last, closing, onHead);
}

bool LibraryServer::listening() const { return svr_sock_ != INVALID_SOCKET; }

void LibraryServer::listenOn(util::Fd sock) {
  // Whichever socket was served before is ours to close now.
  const util::Fd before(svr_sock_.exchange(sock.release()));
}

void LibraryServer::widenBacklog(int backlog) {
  // Read once, so that the check and listen() see the same descriptor.
  const socket_t s = svr_sock_;
  if (s != INVALID_SOCKET) (void)::listen(s, backlog);
}

bool LibraryServer::process_and_close_socket(socket_t sock) { return serveConnection(sock); }

}  // namespace web
