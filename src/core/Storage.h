// Where the per-user files of the program live.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/Kernel.h"

namespace tvx {

class StorageLocator : public Singleton<StorageLocator> {
  friend class Singleton<StorageLocator>;

 public:
  struct Location {
    static constexpr const char* CURRENT = "current";
    static constexpr const char* HOME = "home";
    static constexpr const char* PLATFORM = "platform";
  };

  void initialize(const std::string& appName = "talvero");

  const std::string& appName() const { return appName_; }
  const std::filesystem::path& homeDir() const { return homeDir_; }
  const std::filesystem::path& platformDir() const { return platformDir_; }

  std::filesystem::path ensureStorageDir(const std::optional<std::string>& prefer = std::nullopt) const;
  std::filesystem::path findStorage(const std::string& fileName,
                                    const std::optional<std::string>& prefer = std::nullopt) const;
  std::filesystem::path findConfig(const std::string& fileName,
                                   const std::optional<std::string>& prefer = std::nullopt) const {
    return findStorage(fileName, prefer);
  }
  // findStorage without the working directory: for files that tell the program what to run,
  // which a folder the user merely works in (an unpacked archive) must not be able to supply.
  // The override directory, then home, then platform; when none holds the file, the override
  // directory's path (when set) or the home directory's.
  std::filesystem::path findUserConfig(const std::string& fileName,
                                       const std::optional<std::string>& prefer = std::nullopt) const;

 protected:
  StorageLocator() = default;

 private:
  std::optional<std::filesystem::path> override() const;  // TVX_STORAGE_LOCATION when valid
  std::string appName_;
  std::filesystem::path homeDir_;
  std::filesystem::path platformDir_;
  LoggerPtr logger_;
};

}  // namespace tvx
