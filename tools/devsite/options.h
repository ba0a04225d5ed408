#pragma once
// The command line of devsite.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace devsite {

struct Options {
  std::string host = "127.0.0.1";  // where the site and both ingests listen
  std::string advertise;           // host put into the handed-out addresses; "" = host
  int httpPort = 8090;             // 0: a free port; a taken port also falls back to one
  int srtPort = 9000;
  int srtAdvertisePort = 0;  // SRT port put into the handed-out addresses; 0 = the ingest's own
  int rtmpPort = 1935;
  bool srt = true;   // run the SRT ingest and hand out its address
  bool rtmp = true;  // run the RTMP ingest (nginx) and hand out its address
  std::string nginx = "/usr/sbin/nginx";
  std::string rtmpModule = "/usr/lib/nginx/modules/ngx_rtmp_module.so";
  std::string recordings = "recordings";
  std::int64_t viewers = 3;               // answered while a stream is live
  std::string code;                       // first pairing code; random when empty
  std::optional<std::string> passphrase;  // nullopt: a random one per encoder; "": none
  bool refuseTokens = false;              // start in the mode that answers 401
  std::string readyFile;                  // JSON with addresses and code, written once listening
};

// The error tag returned by parseOptions when help was asked for.
extern const int kHelpTag;

// Reads the arguments after the program name. Fails with a sentence on an
// unknown option, a missing or malformed value, or a value out of range
// (a code that is not six digits, a passphrase of 1 to 9 or over 79
// characters, a port outside 0..65535); with the tag kHelpTag for -h/-help.
util::Result<Options> parseOptions(const std::vector<std::string>& args);

// The usage text, one option per line with its default.
std::string usage();

}  // namespace devsite
