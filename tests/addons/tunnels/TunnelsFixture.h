// A home folder of the test's own for the storage locator, the stand-in tunnel programs on PATH,
// and writing a tunnel configuration. Test threads only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "addons/tunnels/TunnelConfig.h"
#include "core/Environment.h"
#include "core/Storage.h"
#include "fakes/tunnel/FakeTunnel.h"
#include "support/Environment.h"
#include "support/Files.h"

namespace tvx::test {

class TunnelsFixture : public ::testing::Test {
 protected:
  TunnelsFixture() : searchPath_(envValue("PATH").value_or("/usr/bin:/bin")) {
    env_.set("HOME", home_.path().string());
    env_.unset("TVX_STORAGE_LOCATION");
    // Nothing installed until installPrograms.
    env_.set("PATH", (home_ / "empty-bin").string());
    StorageLocator::destroyInstanceForTesting();
  }
  ~TunnelsFixture() override { StorageLocator::destroyInstanceForTesting(); }

  std::filesystem::path homeConfig() const { return home_ / ".talvero" / TUNNELS_CONFIG_FILE; }

  // The stand-ins under the given names, first on PATH, recording into their folder.
  FakeTunnelPrograms& installPrograms(const std::vector<std::string>& names = tunnelProgramNames()) {
    programs_ = std::make_unique<FakeTunnelPrograms>(names, searchPath_);
    for (const auto& [name, value] : programs_->environment()) env_.set(name, value);
    return *programs_;
  }
  void setEnv(const std::string& name, const std::optional<std::string>& value) { env_.set(name, value); }

  void writeConfig(const TunnelsJson& config, const std::filesystem::path& path) const {
    writeFile(path, config.dump(2));
  }
  static TunnelsJson readConfig(const std::filesystem::path& path) { return TunnelsJson::parse(readFile(path)); }

  std::string searchPath_;
  TempDir home_{"tvx-tunnels-home"};
  ScopedEnv env_;
  std::unique_ptr<FakeTunnelPrograms> programs_;
};

}  // namespace tvx::test
