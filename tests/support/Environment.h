// Environment variables set or unset for a scope. Test threads only: the environment is the
// process's, so no other thread may read it while a ScopedEnv changes it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::test {

// Sets (a value) or unsets (nullopt) variables for its lifetime and puts back what was there.
class ScopedEnv {
 public:
  using Values = std::map<std::string, std::optional<std::string>>;
  ScopedEnv() = default;
  explicit ScopedEnv(const Values& values);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void set(const std::string& name, const std::optional<std::string>& value);
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;  // restored last to first
};

}  // namespace tvx::test
