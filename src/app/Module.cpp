/*
 * Finds and opens the program's modules. moduleCandidates lists the two places to look,
 * moduleFound only checks whether any exists, and openModuleEntry tries each existing candidate in
 * order through openOne. It returns the first entry that opens, carries this build's stamp and
 * exports the symbol, or else the joined reasons.
 */
#include "app/Module.h"

#include <dlfcn.h>

namespace tvx {

namespace {

using StampFunction = const char* (*)();

ModuleEntry openOne(const std::filesystem::path& path, const char* entrySymbol, const char* kind) {
  // RTLD_NOW: a missing symbol shows here, as a reason, and not in the middle of a run.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): glibc keeps the dlerror text per thread
    const char* error = ::dlerror();
    return {nullptr, error != nullptr ? error : path.string() + ": cannot be opened"};
  }
  auto stamp = reinterpret_cast<StampFunction>(::dlsym(handle, MODULE_STAMP_SYMBOL));
  void* entry = ::dlsym(handle, entrySymbol);
  if (stamp == nullptr || entry == nullptr) return {nullptr, path.string() + ": not a tvx " + kind + " module"};
  // The texts are compared by content, since the module returns its own copy of the stamp.
  if (std::string(stamp()) != TVX_MODULE_STAMP) {
    return {nullptr, path.string() + ": built for " + stamp() + ", this program is " + TVX_MODULE_STAMP};
  }
  return {entry, {}};
}

}  // namespace

std::vector<std::filesystem::path> moduleCandidates(const std::filesystem::path& executable,
                                                    const std::string& fileName) {
  // No candidates then makes openModuleEntry report "module not found in" with no folders.
  if (executable.empty()) return {};
  const auto folder = executable.parent_path();
  return {folder / fileName, (folder / TVX_MODULE_DIR / fileName).lexically_normal()};
}

bool moduleFound(const std::vector<std::filesystem::path>& candidates) {
  std::error_code ec;
  for (const auto& path : candidates) {
    if (std::filesystem::exists(path, ec)) return true;
  }
  return false;
}

ModuleEntry openModuleEntry(const std::vector<std::filesystem::path>& candidates, const char* entrySymbol,
                            const char* kind) {
  std::string failures;
  for (const auto& path : candidates) {
    std::error_code ec;
    // A candidate that is missing, or whose existence check fails, is skipped and adds no reason.
    if (!std::filesystem::exists(path, ec)) continue;
    ModuleEntry opened = openOne(path, entrySymbol, kind);
    if (opened.entry != nullptr) return opened;
    failures += (failures.empty() ? "" : "; ") + opened.failure;
  }
  if (failures.empty()) {
    // Only when no candidate existed: for a/x.so and a/lib/x.so this gives "x.so not found in a
    // a/lib".
    failures = (candidates.empty() ? std::string("module") : candidates.front().filename().string()) + " not found in";
    for (const auto& path : candidates) failures += " " + path.parent_path().string();
  }
  return {nullptr, failures};
}

}  // namespace tvx
