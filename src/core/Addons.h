// Optional add-ons, compiled in and registered by name, loaded in a fixed order.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/Kernel.h"

namespace tvx {

// The add-ons' names (addons/Contracts.h lists the objects each one offers).
inline constexpr const char* ADDON_API = "API";
inline constexpr const char* ADDON_FEATURES = "Features";
inline constexpr const char* ADDON_UPLOAD = "Upload";
inline constexpr const char* ADDON_TUNNELS = "Tunnels";
inline constexpr const char* ADDON_GUI = "GUI";

// A named object of an add-on and the C++ type it has: the one place both sides (the add-on that
// offers it, the code that looks it up) take the name and the type from.
template <class T>
struct AddonObjectName {
  using Type = T;
  const char* addon;
  const char* object;
};

// What a compiled-in add-on offers: named objects (factories and the like) and an optional load hook.
// A load hook that throws AddonUnavailable counts as "component not available" (a warning);
// any other exception is an error (see RAISE_EXCEPTION).
struct AddonDescriptor {
  std::string name;
  std::map<std::string, std::any> objects;
  std::function<void()> load;  // may be empty

  // Offers `object` under its contract name, so that it carries the type the lookups expect.
  template <class T>
  void offer(const AddonObjectName<T>& contract, T object) {
    if (name != contract.addon) throw std::logic_error(std::string(contract.object) + " belongs to " + contract.addon);
    objects.insert_or_assign(contract.object, std::any(std::move(object)));
  }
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
  // The object under its contract name; nullopt when the add-on is not loaded, lacks it, or holds
  // it with another type.
  template <class T>
  std::optional<T> getAddonObject(const AddonObjectName<T>& name) const {
    auto object = getAddonObject(name.addon, name.object);
    if (!object) return std::nullopt;
    if (const auto* typed = std::any_cast<T>(&*object)) return *typed;
    return std::nullopt;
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
