#include "fakes/tunnel/FakeTunnel.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/Eventually.h"

namespace tvx::test {

const std::vector<std::string>& tunnelProgramNames() {
  static const std::vector<std::string> names{"cloudflared", "ngrok", "lt", "loophole", "devtunnel", "bore"};
  return names;
}

std::optional<std::filesystem::path> findOnPath(const std::string& name, const std::string& searchPath) {
  std::istringstream dirs(searchPath);
  // Empty entries are skipped rather than read as the current folder, and the first executable
  // match wins. With "/usr/bin:/usr/local/bin", a python3 present in both resolves to
  // /usr/bin/python3.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

FakeTunnelPrograms::FakeTunnelPrograms(const std::vector<std::string>& names, const std::string& searchPath)
    : dir_("tvx-fake-tunnel"), bin_(dir_ / "bin"), record_(dir_ / "record.jsonl") {
  std::filesystem::create_directories(bin_);
  // create_symlink throws if the link already exists, so a name given twice, or the name python3
  // or sleep, makes the constructor throw.
  for (const auto& name : names) std::filesystem::create_symlink(TVX_FAKE_TUNNEL_SCRIPT, bin_ / name);
  for (const char* tool : {"python3", "sleep"}) {
    // Debian's own first: a version manager's shim on PATH would itself need PATH.
    const auto found = findOnPath(tool, "/usr/bin:" + searchPath);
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
    // Lines that do not parse are skipped rather than thrown.
    auto entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

std::optional<nlohmann::json> FakeTunnelPrograms::started(std::chrono::milliseconds limit) const {
  std::optional<nlohmann::json> found;
  eventually(
      [&] {
        // The last record with argv is kept, so a program started twice yields its latest start.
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

namespace {
struct ProcessStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  std::string state;
};

// Every process in /proc, as far as it could be read.
std::vector<ProcessStat> processes() {
  std::vector<ProcessStat> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) throw std::runtime_error("/proc cannot be read");
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only names made entirely of digits are processes; the rest of /proc is skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat("/proc/" + name + "/stat");
    std::string text;
    // A process that ended between readdir and open yields no line and is skipped.
    if (!std::getline(stat, text)) continue;
    // pid (comm) state ppid pgrp ...
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(text.substr(close + 2));
    ProcessStat process;
    process.pid = static_cast<pid_t>(std::stol(name));
    if (fields >> process.state >> process.parent >> process.group) found.push_back(process);
  }
  ::closedir(proc);
  return found;
}
}  // namespace

bool processGroupGone(pid_t pgid) {
  for (const auto& process : processes())
    if (process.group == pgid && process.state != "Z") return false;
  return true;
}

std::vector<pid_t> groupLeadersBelow(pid_t ancestor) {
  const auto all = processes();
  std::map<pid_t, pid_t> parents;
  for (const auto& process : all) parents[process.pid] = process.parent;
  const auto below = [&](pid_t pid) {
    // Walks up the parent chain and stops at an unknown pid or at a parent of 0 or 1. A process
    // counts as below only if ancestor appears on the way, so ancestor itself never counts.
    for (auto it = parents.find(pid); it != parents.end() && it->second > 1; it = parents.find(it->second))
      if (it->second == ancestor) return true;
    return false;
  };
  std::vector<pid_t> leaders;
  for (const auto& process : all)
    if (process.group == process.pid && process.state != "Z" && below(process.pid)) leaders.push_back(process.pid);
  return leaders;
}

}  // namespace tvx::test
