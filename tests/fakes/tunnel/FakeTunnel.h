// The stand-in tunnel program (fake-tunnel.py) installed under the names of the real ones in a
// folder of its own, and what it recorded: its arguments, its process group, the signals it got.
// Test threads only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Files.h"

namespace tvx::test {

// cloudflared, ngrok, lt, loophole, devtunnel, bore.
const std::vector<std::string>& tunnelProgramNames();

class FakeTunnelPrograms {
 public:
  // `searchPath`: where python3 and sleep, which the stand-in needs, are found; they are linked
  // into the folder, so that PATH can be that folder alone.
  explicit FakeTunnelPrograms(const std::vector<std::string>& names = tunnelProgramNames(),
                              const std::string& searchPath = "/usr/local/bin:/usr/bin:/bin");
  FakeTunnelPrograms(const FakeTunnelPrograms&) = delete;
  FakeTunnelPrograms& operator=(const FakeTunnelPrograms&) = delete;

  const std::filesystem::path& bin() const { return bin_; }
  // PATH (the stand-ins' folder alone) and where they record.
  std::map<std::string, std::string> environment() const;

  // The records, one JSON object per line.
  std::vector<nlohmann::json> records() const;
  // The start record ({"argv", "pid", "pgid", "child"}), waiting up to the limit for it.
  std::optional<nlohmann::json> started(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  bool recorded(const std::string& member, const std::string& value) const;

 private:
  TempDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path record_;
};

// No process of the group is left (zombies that are not ours to reap aside).
bool processGroupGone(pid_t pgid);
// The live descendants of `ancestor` that lead a process group of their own (a tunnel program,
// below the process that watches over it).
std::vector<pid_t> groupLeadersBelow(pid_t ancestor);
// The first executable `name` in the folders of `searchPath` (colon-separated).
std::optional<std::filesystem::path> findOnPath(const std::string& name, const std::string& searchPath);

}  // namespace tvx::test
