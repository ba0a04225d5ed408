/*
 * Turns the command line into an Options value by way of one table. An entry of specs() holds a
 * name, its help text, whether it takes a value, and a setter that checks and stores it.
 * parseOptions() looks names up there and runs the setters, and usage() prints the same table, so
 * a new option needs a field in Options and one entry here. The first error ends the parsing.
 */
#include "options.h"

#include <functional>
#include <map>

#include "util/text.h"

namespace devsite {

// main() compares its address, so the value carries no meaning.
const int kHelpTag = 0;

namespace {

// parseOptions() checks takesValue before it calls set, so a flag's setter gets an empty string
// and can ignore it.
struct Spec {
  const char* name;
  const char* help;
  bool takesValue;
  std::function<util::Status(Options&, const std::string&)> set;
};

// Leaves the field untouched on failure. 0 and 65535 pass, -1 and 65536 do not; the range is
// checked on the long long, before the cast to int.
util::Status setPort(int& field, const std::string& name, const std::string& v) {
  long long n = 0;
  if (!util::parseInt64(v, &n) || n < 0 || n > 65535) {
    return util::Error("-" + name + ": not a port: " + v);
  }
  field = static_cast<int>(n);
  return std::nullopt;
}

// Built on the first call and kept for the life of the program, so parseOptions() can hold a
// pointer to an entry.
const std::vector<Spec>& specs() {
  static const std::vector<Spec> all = {
      {"host", "address to listen on (default 127.0.0.1)", true,
       [](Options& o, const std::string& v) -> util::Status {
         o.host = v;
         return std::nullopt;
       }},
      {"advertise", "host name put into the addresses handed to encoders (default: -host)", true,
       [](Options& o, const std::string& v) -> util::Status {
         o.advertise = v;
         return std::nullopt;
       }},
      {"http-port", "port of the site (default 8090; 0 for a free one)", true,
       [](Options& o, const std::string& v) { return setPort(o.httpPort, "http-port", v); }},
      {"srt-port", "UDP port of the SRT ingest (default 9000; 0 for a free one)", true,
       [](Options& o, const std::string& v) { return setPort(o.srtPort, "srt-port", v); }},
      {"srt-advertise-port",
       "UDP port put into the handed-out SRT addresses, for a relay in front of the ingest "
       "(default: the ingest's own)",
       true,
       [](Options& o, const std::string& v) { return setPort(o.srtAdvertisePort, "srt-advertise-port", v); }},
      {"rtmp-port", "TCP port of the RTMP ingest (default 1935; 0 for a free one)", true,
       [](Options& o, const std::string& v) { return setPort(o.rtmpPort, "rtmp-port", v); }},
      {"no-srt", "no SRT ingest; encoders are told to send over RTMP", false,
       [](Options& o, const std::string&) -> util::Status {
         o.srt = false;
         return std::nullopt;
       }},
      {"no-rtmp", "no RTMP ingest (nginx is not started)", false,
       [](Options& o, const std::string&) -> util::Status {
         o.rtmp = false;
         return std::nullopt;
       }},
      {"nginx", "nginx executable for the RTMP ingest (default /usr/sbin/nginx)", true,
       [](Options& o, const std::string& v) -> util::Status {
         o.nginx = v;
         return std::nullopt;
       }},
      {"rtmp-module", "nginx RTMP module (default /usr/lib/nginx/modules/ngx_rtmp_module.so)", true,
       [](Options& o, const std::string& v) -> util::Status {
         o.rtmpModule = v;
         return std::nullopt;
       }},
      {"recordings", "folder for the received streams (default ./recordings)", true,
       [](Options& o, const std::string& v) -> util::Status {
         // "-recordings=" reaches this point as an empty value.
         if (v.empty()) return util::Error("-recordings: give a folder");
         o.recordings = v;
         return std::nullopt;
       }},
      {"viewers", "number of viewers reported while a stream is live (default 3)", true,
       [](Options& o, const std::string& v) -> util::Status {
         long long n = 0;
         // 0 is a valid count; negative numbers and text that is no number are refused.
         if (!util::parseInt64(v, &n) || n < 0) return util::Error("-viewers: not a count: " + v);
         o.viewers = n;
         return std::nullopt;
       }},
      {"code", "first pairing code, six digits (default: random)", true,
       [](Options& o, const std::string& v) -> util::Status {
         // Starts from the length and turns false at the first other character, so "12345" and
         // "12a456" both fail. The code stays text, which keeps leading zeros as in "001234".
         bool digits = v.size() == 6;
         for (char c : v) digits = digits && c >= '0' && c <= '9';
         if (!digits) return util::Error("-code: six digits, please");
         o.code = v;
         return std::nullopt;
       }},
      {"passphrase",
       "SRT passphrase for every encoder, 10 to 79 characters, or \"\" for none "
       "(default: a random one per encoder); keep to letters and digits, as some FFmpeg "
       "versions do not unescape it in the address",
       true,
       [](Options& o, const std::string& v) -> util::Status {
         // An empty value is stored as well: it means no passphrase, while an unset optional means
         // a random one per encoder.
         if (!v.empty() && (v.size() < 10 || v.size() > 79)) {
           return util::Error("-passphrase: 10 to 79 characters, or empty for none");
         }
         o.passphrase = v;
         return std::nullopt;
       }},
      {"refuse-tokens", "answer 401 to every token and refuse its streams (no longer paired)", false,
       [](Options& o, const std::string&) -> util::Status {
         o.refuseTokens = true;
         return std::nullopt;
       }},
      {"ready-file", "write the addresses and the pairing code as JSON to this file once ready", true,
       [](Options& o, const std::string& v) -> util::Status {
         o.readyFile = v;
         return std::nullopt;
       }},
  };
  return all;
}

}  // namespace

// Takes "-name value" and "-name=value", with one dash or two. A repeated option overwrites the
// earlier one, because the setters simply assign.
util::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 0; i < args.size(); i++) {
    std::string arg = args[i];
    // A lone "-" is refused here too, which makes reading arg[1] below valid.
    if (arg.size() < 2 || arg[0] != '-') return util::Error("unexpected argument: " + arg);
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Splits at the first "=", so "-passphrase=abc=defghij" gives the value "abc=defghij".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // Tested before the lookup, as help is not in the table. An error in an earlier argument is
    // still reported first.
    if (name == "h" || name == "help") return util::Error("help", &kHelpTag);
    const Spec* spec = nullptr;
    for (const auto& s : specs()) {
      if (name == s.name) spec = &s;
    }
    if (spec == nullptr) return util::Error("unknown option: " + arg);
    if (spec->takesValue && !value) {
      if (i + 1 >= args.size()) return util::Error("-" + name + " needs a value");
      // The next argument is taken as it is, even with a leading dash, and stepping i keeps it
      // from being read as an option.
      value = args[++i];
    }
    // "-no-srt=1" fails here. "-no-srt 1" passes, and the "1" then fails as an unexpected
    // argument.
    if (!spec->takesValue && value) return util::Error("-" + name + " takes no value");
    if (auto err = spec->set(o, value.value_or(""))) return *err;
  }
  return o;
}

std::string usage() {
  std::string out =
      "usage: devsite [options]\n"
      "A local stand-in for the streaming site: pairs encoders, hands out stream\n"
      "addresses and receives their streams over SRT and RTMP.\n\n";
  for (const auto& s : specs()) {
    // The column is 19 wide, one more than the longest name, srt-advertise-port.
    out += util::format("  -%-19s %s\n", s.name, s.help);
  }
  return out;
}

}  // namespace devsite
