// Running a check as a user whom file permissions bind. The tests run as root in the build
// container, and root reads and writes through any mode bits, so a check of what a read-only or
// private folder refuses runs in a forked child as "nobody". Test threads only; the child runs
// the check on its own copy of the process and keeps no threads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>

namespace tvx::test {

// The user a root test takes on; when not root, the test's own user is already bound.
inline constexpr uid_t NOBODY = 65534;

// Gives `tree` (recursively) to the user that runUnprivileged runs as, and lets that user pass
// through each folder above it up to `top`. Nothing to do when not root.
void handOver(const std::filesystem::path& tree, const std::filesystem::path& top);

// Runs `check` in a forked child (as NOBODY when the test runs as root) and returns its result:
// the child's exit status, 125 when `check` threw, 126 when the user could not be taken on.
int runUnprivileged(const std::function<int()>& check);

}  // namespace tvx::test
