/*
 * Two tasks feed one connection here: each input passes its copy to the shared splicer, and
 * whatever that releases goes out in the same call. The fan-out works the other way, repeating one
 * copy to several senders.
 */
#include "engine/splicing_sender.h"

#include <utility>

namespace engine {

// One copy's way into the splice. Opening and closing are the connection's
// own, done by whoever made it.
class SplicingSender::Input : public Sender {
 public:
  Input(std::shared_ptr<SplicingSender> to, int source) : to_(std::move(to)), source_(source) {}
  util::Status open() override { return std::nullopt; }
  util::Status send(std::string_view tsPackets) override { return to_->send(source_, tsPackets); }
  NetworkFigures figures() override { return to_->out_->figures(); }
  void close() override {}

 private:
  const std::shared_ptr<SplicingSender> to_;
  const int source_;
};

SplicingSender::SplicingSender(std::shared_ptr<Sender> out, int first)
    : out_(std::move(out)), splicer_(first) {}

std::shared_ptr<Sender> SplicingSender::input(int source) {
  // Throws std::bad_weak_ptr unless a shared_ptr already owns this object, which the input then
  // keeps alive.
  return std::make_shared<Input>(shared_from_this(), source);
}

void SplicingSender::want(int source) {
  util::MutexLock l(mu_);
  splicer_.want(source);
}

int SplicingSender::sending() {
  util::MutexLock l(mu_);
  return splicer_.sending();
}

util::Status SplicingSender::send(int source, std::string_view packets) {
  util::MutexLock l(mu_);
  pending_.clear();
  splicer_.feed(source, packets, pending_);
  if (pending_.empty()) return std::nullopt;
  // Sent while still holding the lock, or the two tasks could swap their output and break the
  // order of the continuity counters.
  return out_->send(pending_);
}

FanOutSender::FanOutSender(std::vector<std::shared_ptr<Sender>> senders) : senders_(std::move(senders)) {}

util::Status FanOutSender::send(std::string_view tsPackets) {
  util::Status first;
  for (const auto& s : senders_) {
    // If the second and third senders fail, the second's error is returned.
    if (auto err = s->send(tsPackets); err && !first) first = std::move(err);
  }
  return first;
}

NetworkFigures FanOutSender::figures() {
  // Only the first sender is measured; with none, valid stays false.
  return senders_.empty() ? NetworkFigures{} : senders_.front()->figures();
}

}  // namespace engine
