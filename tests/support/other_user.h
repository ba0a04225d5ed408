#pragma once
// Plays another local user on this machine: runs a piece of work in a child
// process that has become the user "nobody", as an attacker sharing the
// computer would act.

#include <functional>
#include <optional>
#include <string>

namespace testing_support {

// The user and group ids that asOtherUser switches to.
inline constexpr unsigned kOtherUid = 65534;
inline constexpr unsigned kOtherGid = 65534;

// Why this process cannot act as another user (it is not root, or the
// switch is refused), or nullopt when it can.
std::optional<std::string> cannotActAsOtherUser();

// For a table row that needs another user: true, with the reason printed,
// when this process cannot act as one, so that the row is skipped.
bool skipWithoutOtherUser(const char* row);

// Runs `work` in a child process as kOtherUid/kOtherGid and waits for it;
// true when the switch worked and `work` returned true. Only async-signal-
// safe work belongs in `work` (the test process may have threads).
bool asOtherUser(const std::function<bool()>& work);

}  // namespace testing_support
