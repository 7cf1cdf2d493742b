/*
 * Reads environment variables and locates executables for the rest of the program. envSetting
 * tells an unset variable from a set one. envValue also treats an empty value as unset, and
 * envSwitch accepts only the exact text "True". findExecutable resolves a name the way a shell
 * does, through PATH unless the name contains a slash.
 */
#include "core/Environment.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

namespace tvx {

namespace fs = std::filesystem;

std::optional<std::string> envSetting(const std::string& name) {
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the program never changes its environment on Linux
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> envValue(const std::string& name) {
  auto value = envSetting(name);
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool envSwitch(const std::string& name) { return envValue(name) == "True"; }

fs::path executablePath() {
  std::error_code ec;
  // Any failure to read the link yields an empty path instead of an exception.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return path;
}

namespace {

bool isExecutableFile(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<fs::path> findExecutable(const std::string& name) {
  if (name.empty()) return std::nullopt;
  // A name containing a slash is checked as given, relative to the current directory, and PATH is
  // not searched.
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return fs::absolute(name);
    return std::nullopt;
  }
  const auto path = envValue("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(*path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string dir(rest.substr(0, colon));
    // An empty PATH entry, as in "/bin::/usr/bin" or a trailing colon, stands for the current
    // directory.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (isExecutableFile(candidate)) return fs::absolute(candidate);
    // No colon left means the last entry has been tried.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace tvx
