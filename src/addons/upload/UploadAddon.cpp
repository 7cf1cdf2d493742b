// The "Upload" add-on: offers createUploadStrategy to the share flow, with the handlers that the
// settings (unauthenticated) and the feature manager (device-signed) make.
#include "addons/Upload.h"

#include "addons/upload/BaseUpload.h"
#include "core/Addons.h"

namespace tvx {

void registerUploadAddon() {
  AddonDescriptor addon{.name = ADDON_UPLOAD, .objects = {}, .load = {}};
  addon.offer(CREATE_UPLOAD_STRATEGY, UploadStrategyFactory([](const std::optional<std::string>& serialNumber,
                                                               const std::optional<std::string>& preferredMode) {
                auto& settings = SettingsGetter::getInstance();
                upload::UploadHandlers handlers{.api = settings.getAPIHandler(),
                                                .device = settings.getFeatureManager().getDeviceAPIHandler()};
                return upload::createUploadStrategy(serialNumber, preferredMode, handlers);
              }));
  registerAddon(std::move(addon));
}

}  // namespace tvx
