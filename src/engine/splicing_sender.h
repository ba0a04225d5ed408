#pragma once
// Senders made of senders: one connection fed with a splice of two
// renditions' copies, and one copy handed to more than one sender.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sender.h"
#include "engine/splice.h"
#include "util/thread_annotations.h"

namespace engine {

// Sends one connection's stream spliced from two copies (engine/splice.h):
// each copy's forwarder is given input(0) or input(1) as its sender, on its
// own task. The connection itself (`out`) is opened and closed by the
// caller; the inputs only send.
class SplicingSender : public std::enable_shared_from_this<SplicingSender> {
 public:
  // `first`: the copy sent from the start (0 the full rendition, 1 the
  // lower one).
  SplicingSender(std::shared_ptr<Sender> out, int first);

  // The sender that takes copy `source`.
  std::shared_ptr<Sender> input(int source);

  // Asks for copy `source` from the next key frame both copies share.
  void want(int source) EXCLUDES(mu_);
  // The copy on the connection now; while a change is under way, the one
  // before it.
  int sending() EXCLUDES(mu_);

 private:
  class Input;
  util::Status send(int source, std::string_view packets) EXCLUDES(mu_);

  const std::shared_ptr<Sender> out_;
  util::Mutex mu_;
  Splicer splicer_ GUARDED_BY(mu_);
  std::string pending_ GUARDED_BY(mu_);
};

// Hands one copy to each of `senders` in turn (a rendition that is sent on
// its own connection and spliced into another). The first failure is the
// result; the others still get the packets.
class FanOutSender : public Sender {
 public:
  explicit FanOutSender(std::vector<std::shared_ptr<Sender>> senders);
  util::Status open() override { return std::nullopt; }
  util::Status send(std::string_view tsPackets) override;
  NetworkFigures figures() override;
  void close() override {}

 private:
  const std::vector<std::shared_ptr<Sender>> senders_;
};

}  // namespace engine
