// Where the per-user files of the program live (the credential file, the tunnel configuration):
// an override (TVX_STORAGE_LOCATION), a search order for reading (findStorage) and a creation
// order for writing (ensureStorageDir). Folders it creates are mode 0700, since the credential
// file holds the device's key pair. A candidate that cannot take files (cannot be created,
// entered or written, or holds a leftover probe that cannot be removed) is passed over with a
// warning, never thrown out of the search. The probe (".write_test") is created anew, never
// through a link. Main thread: start-up and command handling.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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
  // ensureStorageDir without the working directory, for the files that hold the user's login: the
  // override directory alone when set, else home and platform (platform first when preferred);
  // nullopt when none can take files.
  std::optional<std::filesystem::path> ensureUserStorageDir(
      const std::optional<std::string>& prefer = std::nullopt) const;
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
  // The first candidate that can take files, each one passed over logged as a warning.
  std::optional<std::filesystem::path> firstUsable(const std::vector<std::filesystem::path>& candidates) const;
  std::string appName_;
  std::filesystem::path homeDir_;
  std::filesystem::path platformDir_;
  LoggerPtr logger_;
};

}  // namespace tvx
