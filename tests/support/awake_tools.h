#pragma once
// Stand-ins for the tools that keep the computer awake, systemd-inhibit and
// caffeinate, written into a folder to put first on the PATH. Each records
// its life in one file: "start PID ARGS..." when it starts, and "end PID"
// only when it ends the way the real one is let go: systemd-inhibit once the
// `cat` it runs (its last argument) has read its input to the end,
// caffeinate when asked to end with SIGTERM.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace testing_support {

class AwakeTools {
 public:
  // One start of a tool, as recorded.
  struct Hold {
    std::string tool;
    pid_t pid = -1;
    std::string args;    // joined by single spaces
    bool ended = false;  // an "end" line followed
  };

  // Writes both stand-ins into dir/awake-bin; they record into dir/awake.
  explicit AwakeTools(const TempDir& dir) : bin_(dir.file("awake-bin")), record_(dir.file("awake")) {
    dir.write("awake-bin/systemd-inhibit",
              "#!/bin/sh\n"
              "echo \"start systemd-inhibit $$ $*\" >> '" +
                  record_ +
                  "'\n"
                  "for last; do :; done\n"
                  "\"$last\"\n"
                  "echo \"end $$\" >> '" +
                  record_ + "'\n",
              0755);
    dir.write("awake-bin/caffeinate",
              "#!/bin/sh\n"
              "trap 'echo \"end $$\" >> \"" +
                  record_ +
                  "\"; exit 0' TERM\n"
                  // Waiting already when the start is seen: a SIGTERM to the
                  // group then ends the sleep too.
                  "sleep 600 &\n"
                  "echo \"start caffeinate $$ $*\" >> '" +
                  record_ +
                  "'\n"
                  "wait $!\n",
              0755);
  }

  // The folder that holds the stand-ins.
  const std::string& bin() const { return bin_; }

  // The starts so far, in order.
  std::vector<Hold> holds() const {
    std::vector<Hold> out;
    std::ifstream in(record_);
    std::string word;
    while (in >> word) {
      if (word == "start") {
        Hold h;
        in >> h.tool >> h.pid;
        std::getline(in, h.args);
        if (!h.args.empty() && h.args[0] == ' ') h.args.erase(0, 1);
        out.push_back(h);
      } else if (word == "end") {
        pid_t pid = -1;
        in >> pid;
        for (Hold& h : out) {
          if (h.pid == pid) h.ended = true;
        }
      }
    }
    return out;
  }

 private:
  std::string bin_;
  std::string record_;
};

}  // namespace testing_support
