// Optional add-ons, compiled in and registered by name, loaded in a fixed order.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Kernel.h"

namespace tvx {

// What a compiled-in add-on offers: named objects (factories and the like) and an optional load hook.
// A load hook that throws AddonUnavailable counts as "component not available" (a warning);
// any other exception is an error (see RAISE_EXCEPTION).
struct AddonDescriptor {
  std::string name;
  std::map<std::string, std::any> objects;
  std::function<void()> load;  // may be empty
};

class AddonUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Add-ons register themselves before settings are set up (the app calls each add-on's
// registration function explicitly; no static-initialisation tricks).
void registerAddon(AddonDescriptor descriptor);
const AddonDescriptor* findRegisteredAddon(const std::string& name);
void clearAddonRegistryForTesting();

// The enabled add-ons, in load order.
const std::vector<std::string>& enabledAddons();  // {"API", "Features", "Upload", "Tunnels", "GUI"}

class AddonsManager : public Singleton<AddonsManager> {
  friend class Singleton<AddonsManager>;

 public:
  std::vector<std::string> getEnabledAddons() const;
  bool loadAddon(const std::string& addonName);
  void loadAllAddons();
  std::vector<std::string> getLoadedAddons() const;
  std::vector<std::pair<std::string, std::string>> getFailedAddons() const;
  bool isAddonLoaded(const std::string& addonName) const;
  std::optional<std::any> getAddonObject(const std::string& addonName, const std::string& objectName) const;
  std::optional<std::any> getAddonClass(const std::string& addonName, const std::string& className) const {
    return getAddonObject(addonName, className);
  }
  bool reloadAddon(const std::string& addonName);
  void reset();

  // Tests: replace the enabled list.
  void setEnabledAddonsForTesting(std::vector<std::string> names);

 protected:
  AddonsManager();

 private:
  std::vector<std::string> loadedAddons_;
  std::vector<std::pair<std::string, std::string>> failedAddons_;
  std::optional<std::vector<std::string>> enabledOverride_;
  LoggerPtr logger_;
};

}  // namespace tvx
