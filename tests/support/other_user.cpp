/*
 * Forks a child that gives up root for another uid and reports the result of its work through its
 * exit status.
 */
#include "support/other_user.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace testing_support {

std::optional<std::string> cannotActAsOtherUser() {
  if (::geteuid() != 0)
    return "acting as another user needs root, and this test runs as uid " + std::to_string(::geteuid());
  // Tries the real switch, since even root can be refused it, for example in a container.
  if (!asOtherUser([] { return ::geteuid() == kOtherUid; })) {
    return "this machine refuses to switch to uid " + std::to_string(kOtherUid);
  }
  return std::nullopt;
}

bool skipWithoutOtherUser(const char* row) {
  const auto why = cannotActAsOtherUser();
  if (why) std::printf("skipped \"%s\": %s\n", row, why->c_str());
  return why.has_value();
}

bool asOtherUser(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Groups go first: after setuid the child lacks the privilege to change them.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOtherGid) != 0 || ::setuid(kOtherUid) != 0) ::_exit(2);
    ::_exit(work() ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal counts as false too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
