#pragma once
// The site's stream configuration and status answers, and the shared
// "not paired" error.

#include <cstdint>
#include <string>

#include "util/result.h"

namespace site {

// The stream configuration that the site answers.
struct serverCfg {
  std::string Name;        // "name"
  bool Usable = false;     // "usable"
  std::string Message;     // "message"
  std::string SRT;         // "srt"
  std::string RTMPURL;     // "rtmp_url"
  std::string RTMPKey;     // "rtmp_key"
  std::string Passphrase;  // "passphrase"
  bool viaRTMP = false;    // set by fetchConfig when this FFmpeg has no SRT; never read
  std::string Watch;       // "watch"
  std::string Error;       // "error"
};

// The site's answer to a status report.
struct statusReply {
  bool Live = false;         // "live"
  double Kbps = 0;           // "kbps"
  std::int64_t Viewers = 0;  // "viewers"
};

// No token is stored, or the site no longer accepts it. Recognised by
// identity: err.sameAs(errNotPaired()).
const util::Error& errNotPaired();

}  // namespace site
