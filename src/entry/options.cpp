/*
 * Turns the argument list into either a set of options or a text and exit status to stop with.
 * parseOptions goes through the arguments once from the front, starting from the built-in
 * defaults, and a repeated option overwrites the earlier one. Only a run that reaches its end sets
 * the options; help and errors return early without them.
 */
#include "entry/options.h"

#include "util/platform.h"
#include "util/text.h"

namespace entry {

std::string defaultConfigDir() {
  auto base = util::userConfigDir();
  if (!base || base->empty()) return "brenvola-encoder";
  return *base + "/brenvola-encoder";
}

namespace {

// The usage text with each option's built-in default.
std::string usage() {
  // The port's default is written out here as text, so it must change together with Options::port.
  return "Usage of brenvola-encoder:\n"
         "  -config-dir string\n"
         "    \twhere settings are kept (default " +
         util::goQuote(defaultConfigDir()) +
         ")\n"
         "  -ffmpeg string\n"
         "    \tpath to ffmpeg (default: next to this program, then PATH)\n"
         "  -no-browser\n"
         "    \tdo not open the browser\n"
         "  -port int\n"
         "    \tlocal port for the encoder page (default 17817)\n";
}

// The result says whether the word was recognised, not what it means; `out` is untouched when it
// was not.
bool parseBool(const std::string& s, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* t : kTrue) {
    if (s == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (s == f) return *out = false, true;
  }
  return false;
}

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args) {
  Options opt;
  opt.configDir = defaultConfigDir();
  ParseOutcome out;
  auto fail = [&](const std::string& problem) {
    out.options.reset();
    out.exitStatus = 2;
    out.output = problem + "\n" + usage();
    return out;
  };
  // The program's own name must not be in `args`, as it would end the options at once.
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-option ends the options
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Only the first "=" splits, so "-config-dir=/a=b" gives "/a=b", and "-ffmpeg=" counts as an
    // empty value given.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      out.exitStatus = 0;
      out.output = usage();
      return out;
    }
    // Never takes the next argument: in "-no-browser false" the word "false" ends the options and
    // the flag stays on.
    if (name == "no-browser") {
      if (value && !parseBool(*value, &opt.noBrowser)) {
        return fail("invalid boolean value \"" + *value + "\" for -no-browser");
      }
      if (!value) opt.noBrowser = true;
      continue;
    }
    if (name != "config-dir" && name != "port" && name != "ffmpeg") {
      return fail("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
      // Taken whatever it looks like, so "-ffmpeg -port" makes "-port" the path.
      value = args[++i];
    }
    if (name == "config-dir") {
      opt.configDir = *value;
    } else if (name == "ffmpeg") {
      opt.ffmpeg = *value;
    } else if (!util::parseInt64(*value, &opt.port)) {
      return fail("invalid value \"" + *value + "\" for flag -port: parse error");
    }
  }
  out.options = opt;
  return out;
}

}  // namespace entry
