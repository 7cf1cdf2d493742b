// The "API" add-on: offers createAPIHandler, so that SettingsGetter::getAPIHandler gives the
// service's real clients instead of the fall-back that sends nothing.
#include "addons/API.h"
#include "addons/api/APIHandler.h"
#include "core/Addons.h"

namespace tvx {

void registerAPIAddon() {
  AddonDescriptor addon{.name = ADDON_API, .objects = {}, .load = {}};
  addon.offer(CREATE_API_HANDLER, APIHandlerFactory([](const std::optional<std::string>& apiType,
                                                       const ApiOptions& options) -> std::shared_ptr<APIHandler> {
                // The program has one signing backend; the name only says that one is wanted.
                return createAPIHandler(apiType, options, [](const std::string&) { return CryptoInterface(); });
              }));
  registerAddon(std::move(addon));
}

}  // namespace tvx
