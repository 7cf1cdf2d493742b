#include "core/Storage.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <system_error>
#include <vector>

#include "core/Settings.h"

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

// Writes the probe file; throws std::system_error when the directory cannot take files.
void probe(const fs::path& dir) {
  fs::create_directories(dir);
  std::ofstream out(dir / ".write_test", std::ios::binary | std::ios::trunc);
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + (dir / ".write_test").string());
  out << "test";
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + (dir / ".write_test").string());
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

  for (const auto& dir : candidates) {
    bool usable = false;
    try {
      probe(dir);
      usable = true;
    } catch (const std::system_error& e) {  // includes filesystem_error
      logger_->warning("Unable to use " + dir.string() + " as storage directory => " + e.what() + ".");
    }
    // Removal errors are not swallowed: a probe we cannot delete is worth surfacing. Not being
    // able to look (a folder on the way we may not enter) means no probe was left there.
    const fs::path test = dir / ".write_test";
    std::error_code lookError;
    if (fs::exists(test, lookError)) fs::remove(test);
    if (usable) return dir;
  }
  return workingDir();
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
