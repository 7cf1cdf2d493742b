/*
 * Keeps a process-wide, mutex-guarded registry of add-on descriptors by name, together with an
 * AddonsManager singleton that loads the enabled names in order. Loading a name looks it up in the
 * registry and runs its load hook if there is one. The name is then recorded either as loaded or,
 * with the error text, as failed. Objects are reached later only for names on the loaded list,
 * through a qualified-name lookup.
 */
#include "core/Addons.h"

#include <algorithm>
#include <mutex>

#include "core/Settings.h"

namespace tvx {

namespace {

struct AddonRegistry {
  std::mutex mutex;
  // std::map keeps descriptors in place, so pointers handed out stay valid until removal.
  std::map<std::string, AddonDescriptor> addons;
};

AddonRegistry& registry() {
  static AddonRegistry instance;
  return instance;
}

// Joins only the names of the failed entries, e.g. {("GUI","x"),("API","y")} gives "GUI, API".
std::string joinNames(const std::vector<std::pair<std::string, std::string>>& failed) {
  std::string names;
  for (const auto& entry : failed) {
    if (!names.empty()) names += ", ";
    names += entry.first;
  }
  return names;
}

}  // namespace

// A second registration under the same name assigns into the existing map node. Pointers handed
// out earlier then see the new descriptor.
void registerAddon(AddonDescriptor descriptor) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto name = descriptor.name;
  reg.addons.insert_or_assign(std::move(name), std::move(descriptor));
}

// The pointer is returned after the lock is released. It stays valid until the entry is cleared.
const AddonDescriptor* findRegisteredAddon(const std::string& name) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.addons.find(name);
  return it == reg.addons.end() ? nullptr : &it->second;
}

void clearAddonRegistryForTesting() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.addons.clear();
}

const std::vector<std::string>& enabledAddons() {
  static const std::vector<std::string> names{ADDON_API, ADDON_FEATURES, ADDON_UPLOAD, ADDON_TUNNELS, ADDON_GUI};
  return names;
}

AddonsManager::AddonsManager() : logger_(getLogger("AddonsManager")) {}

std::vector<std::string> AddonsManager::getEnabledAddons() const {
  // Once set, the testing override replaces the compiled list entirely, including when it is
  // empty.
  return enabledOverride_ ? *enabledOverride_ : enabledAddons();
}

bool AddonsManager::loadAddon(const std::string& addonName) {
  logger_->debug("Loading addon: " + addonName);
  try {
    const AddonDescriptor* addon = findRegisteredAddon(addonName);
    // A name absent from the registry goes down the same path as a hook that throws
    // AddonUnavailable: a warning and a failed entry, never a rethrow.
    if (addon == nullptr) throw AddonUnavailable("addon not compiled in");
    if (addon->load) {
      logger_->debug("Calling load() function for addon: " + addonName);
      addon->load();
    } else {
      logger_->debug("Addon " + addonName + " has no load() function, skipping initialization");
    }
    // The name is recorded only after the hook returns. Nothing checks for an earlier entry, so
    // loading a name twice lists it twice.
    loadedAddons_.push_back(addonName);
    return true;
  } catch (const AddonUnavailable& e) {
    logger_->warning("Could not import addon " + addonName + ": " + e.what());
    failedAddons_.emplace_back(addonName, e.what());
    return false;
  } catch (const std::exception& e) {
    logger_->error("Error loading addon " + addonName + ": " + e.what(), &e);
    failedAddons_.emplace_back(addonName, e.what());
    // With RAISE_EXCEPTION set to exactly "True", the error escapes after being recorded as
    // failed. Otherwise loadAllAddons goes on with the next name.
    if (envSwitch("RAISE_EXCEPTION")) throw;
    return false;
  }
}

void AddonsManager::loadAllAddons() {
  const auto names = getEnabledAddons();
  if (names.empty()) return;
  for (const auto& name : names) loadAddon(name);
  // One summary warning is logged after every name has been tried, listing all failures so far,
  // including those from earlier calls.
  if (!failedAddons_.empty()) logger_->warning("Failed to load addons: " + joinNames(failedAddons_));
}

std::vector<std::string> AddonsManager::getLoadedAddons() const { return loadedAddons_; }

std::vector<std::pair<std::string, std::string>> AddonsManager::getFailedAddons() const { return failedAddons_; }

bool AddonsManager::isAddonLoaded(const std::string& addonName) const {
  return std::find(loadedAddons_.begin(), loadedAddons_.end(), addonName) != loadedAddons_.end();
}

std::optional<std::any> AddonsManager::getAddonObject(const std::string& addonName,
                                                      const std::string& objectName) const {
  if (!isAddonLoaded(addonName)) {
    logger_->warning("Addon " + addonName + " is not loaded");
    return std::nullopt;
  }
  // The lookup uses a qualified name: for example, add-on "Tunnels" and object "provider" give
  // "addons.Tunnels.provider". A lookup that throws is logged at debug level and yields nullopt.
  const std::string qualifiedName = "addons." + addonName + "." + objectName;
  try {
    return classForName(qualifiedName);
  } catch (const std::exception& e) {
    logger_->debug("Could not import " + qualifiedName + ": " + e.what());
    return std::nullopt;
  }
}

bool AddonsManager::reloadAddon(const std::string& addonName) {
  try {
    if (auto it = std::find(loadedAddons_.begin(), loadedAddons_.end(), addonName); it != loadedAddons_.end())
      loadedAddons_.erase(it);
    // The earlier record is dropped first (the first matching loaded entry and every failed
    // entry), so the new attempt's outcome is what gets recorded.
    std::erase_if(failedAddons_, [&](const auto& entry) { return entry.first == addonName; });
    // Compiled-in add-ons have nothing to re-read; loading again runs the hook again.
    return loadAddon(addonName);
  } catch (const std::exception& e) {
    // Reached only when loadAddon rethrows, which happens with RAISE_EXCEPTION on. The error is
    // logged again and the reload reports false.
    logger_->error("Error reloading addon " + addonName + ": " + e.what(), &e);
    return false;
  }
}

// Forgets the loaded and failed records only. The registry and the testing override stay as they
// are.
void AddonsManager::reset() {
  loadedAddons_.clear();
  failedAddons_.clear();
}

void AddonsManager::setEnabledAddonsForTesting(std::vector<std::string> names) { enabledOverride_ = std::move(names); }

}  // namespace tvx
