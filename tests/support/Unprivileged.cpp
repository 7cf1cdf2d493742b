/*
 * Lets root-run tests check permission refusals: handOver gives a file tree to NOBODY and opens
 * traversal of the folders above it, and runUnprivileged forks a child that takes on NOBODY before
 * running the check.
 */
#include "support/Unprivileged.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace tvx::test {

namespace fs = std::filesystem;

namespace {
bool asRoot() { return ::geteuid() == 0; }
}  // namespace

void handOver(const fs::path& tree, const fs::path& top) {
  if (!asRoot()) return;
  auto give = [](const fs::path& path) {
    if (::lchown(path.c_str(), NOBODY, NOBODY) != 0)
      throw std::system_error(errno, std::generic_category(), "chown " + path.string());
  };
  give(tree);
  if (fs::is_directory(fs::symlink_status(tree)))
    for (const auto& entry : fs::recursive_directory_iterator(tree)) give(entry.path());
  // Adds only the others' execute bit to each parent, stopping at top or the filesystem root, so
  // NOBODY can reach tree.
  for (fs::path up = tree.parent_path(); !up.empty(); up = up.parent_path()) {
    fs::permissions(up, fs::perms::others_exec, fs::perm_options::add);
    if (up == top || up == up.parent_path()) break;
  }
}

int runUnprivileged(const std::function<int()>& check) {
  constexpr int THREW = 125;
  constexpr int NO_USER = 126;
  // Flushes stdio before forking so buffered output is not written twice, once by each process.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (child == 0) {
    // Groups and gid are dropped first, because once the uid is NOBODY the process may no longer
    // change them.
    if (asRoot() && (::setgroups(0, nullptr) != 0 || ::setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                     ::setresuid(NOBODY, NOBODY, NOBODY) != 0))
      ::_exit(NO_USER);
    int status = THREW;
    try {
      status = check();
    } catch (...) {
    }
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0)
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tvx::test
