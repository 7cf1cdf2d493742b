#include "fakes/tunnel/FakeTunnel.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/Eventually.h"

namespace tvx::test {

const std::vector<std::string>& tunnelProgramNames() {
  static const std::vector<std::string> names{"cloudflared", "ngrok", "lt", "loophole", "devtunnel", "bore"};
  return names;
}

namespace {
std::optional<std::filesystem::path> findIn(const std::string& searchPath, const std::string& name) {
  std::istringstream dirs(searchPath);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}
}  // namespace

FakeTunnelPrograms::FakeTunnelPrograms(const std::vector<std::string>& names, const std::string& searchPath)
    : dir_("tvx-fake-tunnel"), bin_(dir_ / "bin"), record_(dir_ / "record.jsonl") {
  std::filesystem::create_directories(bin_);
  for (const auto& name : names) std::filesystem::create_symlink(TVX_FAKE_TUNNEL_SCRIPT, bin_ / name);
  for (const char* tool : {"python3", "sleep"}) {
    // Debian's own first: a version manager's shim on PATH would itself need PATH.
    const auto found = findIn("/usr/bin:" + searchPath, tool);
    if (!found) throw std::runtime_error(std::string("The stand-in tunnel program needs ") + tool);
    std::filesystem::create_symlink(*found, bin_ / tool);
  }
}

std::map<std::string, std::string> FakeTunnelPrograms::environment() const {
  return {{"PATH", bin_.string()}, {"FAKE_TUNNEL_RECORD", record_.string()}};
}

std::vector<nlohmann::json> FakeTunnelPrograms::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(record_);
  for (std::string line; std::getline(in, line);) {
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

std::optional<nlohmann::json> FakeTunnelPrograms::started(std::chrono::milliseconds limit) const {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        for (const auto& entry : records())
          if (entry.contains("argv")) found = entry;
        return found.has_value();
      },
      limit);
  return found;
}

bool FakeTunnelPrograms::recorded(const std::string& member, const std::string& value) const {
  for (const auto& entry : records())
    if (entry.value(member, std::string()) == value) return true;
  return false;
}

bool processGroupGone(pid_t pgid) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  bool gone = true;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid pgrp ...
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0;
    long group = 0;
    if (!(fields >> state >> parent >> group)) continue;
    if (group == pgid && state != "Z") {
      gone = false;
      break;
    }
  }
  ::closedir(proc);
  return gone;
}

}  // namespace tvx::test
