#include "core/Storage.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/PrivateFile.h"
#include "core/Settings.h"
#include "core/UniqueFd.h"

namespace tvx {

namespace fs = std::filesystem;

namespace {

fs::path userHome() {
  if (auto home = envValue("HOME")) return *home;
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr)
    return found->pw_dir;
  return fs::current_path();
}

fs::path workingDir() { return fs::absolute(fs::current_path()); }

constexpr const char* PROBE = ".write_test";

// Writes the probe file; throws std::system_error when the directory cannot take files. New
// folders are the user's alone: the storage directory holds the device's key pair. The probe is
// always a new file of its own: a link planted under its name (in a shared working directory, say)
// is removed, never followed, so the probe cannot overwrite whatever the link points at.
void probe(const fs::path& dir) {
  createPrivateDirectories(dir);
  const fs::path file = dir / PROBE;
  const auto create = [&file] {
    return UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
  };
  UniqueFd fd = create();
  if (!fd && errno == EEXIST) {
    // Left by an interrupted run, or planted: the name itself goes, a link's target stays.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      throw fs::filesystem_error("cannot remove", file, std::error_code(errno, std::generic_category()));
    fd = create();
  }
  if (!fd) throw fs::filesystem_error("cannot write", file, std::error_code(errno, std::generic_category()));
  constexpr std::string_view TEXT = "test";
  if (::write(fd.get(), TEXT.data(), TEXT.size()) != static_cast<ssize_t>(TEXT.size()))
    throw fs::filesystem_error("cannot write", file, std::error_code(errno, std::generic_category()));
}

// Why `dir` cannot hold the program's files, or nullopt when it can. The probe is removed in any
// case; one that cannot be removed (left by an interrupted run in a folder that has since turned
// read-only) means that files cannot be created or replaced there either.
std::optional<std::string> unusable(const fs::path& dir) {
  std::optional<std::string> problem;
  try {
    probe(dir);
  } catch (const std::system_error& e) {  // includes filesystem_error
    problem = e.what();
  }
  std::error_code removeError;
  fs::remove(dir / PROBE, removeError);
  if (!problem && removeError) problem = fs::filesystem_error("cannot remove", dir / PROBE, removeError).what();
  return problem;
}

}  // namespace

void StorageLocator::initialize(const std::string& appName) {
  appName_ = appName;
  logger_ = getLogger("StorageLocator");
  const fs::path home = userHome();
  homeDir_ = home / ("." + appName_);
#if defined(_WIN32)
  const fs::path appData = envValue("APPDATA") ? fs::path(*envValue("APPDATA")) : home;
  platformDir_ = appData / appName_;
#elif defined(__APPLE__)
  platformDir_ = home / "Library" / "Application Support" / appName_;
#else
  platformDir_ = home / ".config" / appName_;
#endif
}

std::optional<fs::path> StorageLocator::override() const {
  auto value = envValue("TVX_STORAGE_LOCATION");
  if (!value) return std::nullopt;
  std::error_code ec;
  const fs::path path(*value);
  if (!fs::exists(path, ec) || !fs::is_directory(path, ec)) return std::nullopt;
  return path;
}

std::optional<fs::path> StorageLocator::firstUsable(const std::vector<fs::path>& candidates) const {
  for (const auto& dir : candidates) {
    const auto problem = unusable(dir);
    if (!problem) return dir;
    logger_->warning("Unable to use " + dir.string() + " as storage directory => " + *problem + ".");
  }
  return std::nullopt;
}

std::optional<fs::path> StorageLocator::ensureUserStorageDir(const std::optional<std::string>& prefer) const {
  if (auto dir = override()) return firstUsable({*dir});
  if (prefer == Location::PLATFORM) return firstUsable({platformDir_, homeDir_});
  return firstUsable({homeDir_, platformDir_});
}

fs::path StorageLocator::ensureStorageDir(const std::optional<std::string>& prefer) const {
  std::vector<fs::path> candidates;
  if (auto dir = override()) {
    logger_->info("Using TVX_STORAGE_LOCATION environment override: " + dir->string());
    candidates = {*dir};
  } else {
    const fs::path current = workingDir();
    if (prefer == Location::PLATFORM) {
      candidates = {platformDir_, homeDir_, current};
    } else if (prefer == Location::CURRENT) {
      candidates = {current, homeDir_, platformDir_};
    } else {
      candidates = {homeDir_, platformDir_, current};
    }
  }

  return firstUsable(candidates).value_or(workingDir());
}

fs::path StorageLocator::findStorage(const std::string& fileName, const std::optional<std::string>& prefer) const {
  std::error_code ec;
  if (auto dir = override(); dir && fs::exists(*dir / fileName, ec)) return *dir / fileName;

  const fs::path current = fs::absolute(fs::path(fileName));
  const fs::path home = homeDir_ / fileName;
  const fs::path platform = platformDir_ / fileName;

  if (prefer == Location::CURRENT && fs::exists(current, ec)) return current;
  if (prefer == Location::HOME && fs::exists(home, ec)) return home;
  if (prefer == Location::PLATFORM && fs::exists(platform, ec)) return platform;

  for (const auto& path : {current, home, platform})
    if (fs::exists(path, ec)) return path;

  if (auto dir = override()) return *dir / fileName;
  return home;
}

fs::path StorageLocator::findUserConfig(const std::string& fileName, const std::optional<std::string>& prefer) const {
  std::error_code ec;
  if (auto dir = override(); dir && fs::exists(*dir / fileName, ec)) return *dir / fileName;
  const fs::path home = homeDir_ / fileName;
  const fs::path platform = platformDir_ / fileName;
  if (prefer == Location::PLATFORM && fs::exists(platform, ec)) return platform;
  for (const auto& path : {home, platform})
    if (fs::exists(path, ec)) return path;
  if (auto dir = override()) return *dir / fileName;
  return home;
}

}  // namespace tvx
