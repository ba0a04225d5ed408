#pragma once
// The stream configuration that the site hands out for a live run.

#include <string>

namespace app {

// The stream configuration that the site answers.
struct serverCfg {
  std::string Name;        // "name"
  bool Usable = false;     // "usable"
  std::string Message;     // "message"
  std::string SRT;         // "srt"
  std::string RTMPURL;     // "rtmp_url"
  std::string RTMPKey;     // "rtmp_key"
  std::string Passphrase;  // "passphrase"
  std::string Watch;       // "watch"
  std::string Error;       // "error"
};

}  // namespace app
