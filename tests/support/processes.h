#pragma once
// Looking at child processes from tests.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// The processes whose parent is `parent` and whose command name is `comm`.
std::vector<pid_t> childrenOf(pid_t parent, const std::string& comm);

// The processes of this machine whose command line (any argument) holds
// `text`, as "PID: ARGS"; processes that cannot be read are left out.
std::vector<std::string> commandLinesHolding(std::string_view text);

// True when signal `sig` has been sent to process `pid` and waits there to be
// taken (it is blocked in every task); false once taken, or when the process
// cannot be looked at.
bool signalPending(pid_t pid, int sig);

// A task that reads the given descriptors until each ends, handing every
// chunk read to `sink` with the descriptor it came from.
std::thread drainPipes(std::vector<int> fds, std::function<void(int fd, std::string_view bytes)> sink);

}  // namespace testing_support
