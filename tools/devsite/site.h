#pragma once
// What the site knows: the pairing code, the paired encoders with their
// tokens and stream credentials, their last status texts, the recordings and
// the bitrate of what the ingests receive. Safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "meter.h"
#include "util/result.h"
#include "util/thread_annotations.h"

namespace devsite {

struct Encoder {
  std::string token;
  std::string name;    // as the encoder gave it at pairing
  std::string stream;  // its stream name: lower-case letters, digits and "-"
  std::string rtmpKey;
  std::string passphrase;  // "" for none
  std::string status;      // the last status text it reported
};

// One received stream, as written to the recordings folder.
struct Recording {
  std::string stream;  // main stream name, or the name with its suffix ("cam_360p")
  std::string path;
  std::string transport;  // "srt" or "rtmp"
  bool open = true;       // still receiving
};

// A stream id or RTMP key resolved to an encoder.
struct Admission {
  Encoder encoder;
  std::string stream;  // the encoder's stream name, with "_" and the suffix for an extra
};

class Site {
 public:
  struct Settings {
    std::int64_t viewers = 3;
    std::optional<std::string> passphrase;  // nullopt: random per encoder; "": none
    bool refuseTokens = false;
    std::string firstCode;  // "" for a random one
  };
  explicit Site(Settings settings);

  // The pairing code that is valid now.
  std::string code() const;
  // Pairs an encoder: with the right code it gets a new token and the code
  // changes; an encoder of the same name paired before loses its old token.
  // Fails with the sentence for the encoder on a wrong code; after five wrong
  // codes the code changes as well.
  util::Result<Encoder> pair(std::string_view code, std::string_view name);
  // The encoder holding this token; nullopt for an unknown token and for
  // every token while tokens are refused.
  std::optional<Encoder> byToken(std::string_view token) const;
  // Records the status text; false for an unknown or refused token.
  bool setStatus(std::string_view token, std::string_view text);

  // Resolves an SRT stream id of the form "#!::r=live/NAME,m=publish", where
  // NAME is a stream name or a stream name with "_" and a suffix such as
  // "360p"; the id may also arrive escaped as a query value. nullopt when it
  // names no encoder or does not publish, and while tokens are refused.
  std::optional<Admission> admitStreamId(std::string_view streamid) const;
  // Resolves an RTMP stream key: an encoder's key, or its key with "_" and
  // a suffix; nullopt otherwise and while tokens are refused.
  std::optional<Admission> admitRtmpKey(std::string_view key) const;

  // A new file in `dir` for a stream: "<stream>-<n>.<ext>" with the first n
  // not yet used there; records it as open.
  std::string newRecording(const std::string& dir, const std::string& stream, const std::string& transport,
                           const std::string& ext);
  void closeRecording(const std::string& path);
  std::vector<Recording> recordings() const;

  void setRefuseTokens(bool on);
  bool refuseTokens() const;
  std::int64_t viewers() const { return settings_.viewers; }
  bool encrypted() const { return !settings_.passphrase || !settings_.passphrase->empty(); }
  std::vector<Encoder> encoders() const;

  Meter& meter() { return meter_; }
  const Meter& meter() const { return meter_; }

 private:
  void newCodeLocked() REQUIRES(mu_);
  std::optional<Admission> admitLocked(std::string_view name, bool byKey) const REQUIRES(mu_);

  const Settings settings_;
  mutable util::Mutex mu_;
  std::string code_ GUARDED_BY(mu_);
  int wrongCodes_ GUARDED_BY(mu_) = 0;
  bool refuse_ GUARDED_BY(mu_) = false;
  std::vector<Encoder> encoders_ GUARDED_BY(mu_);
  std::vector<Recording> recordings_ GUARDED_BY(mu_);
  Meter meter_;
};

// Random lower-case hexadecimal text of `bytes` bytes from the system's
// cryptographic source; ends the program when that fails.
std::string randomHex(size_t bytes);

// The stream name made from an encoder's name: lower case, letters and digits
// kept, every other run of characters one "-", at most 32 characters;
// "encoder" when nothing is left.
std::string streamName(std::string_view name);

}  // namespace devsite
