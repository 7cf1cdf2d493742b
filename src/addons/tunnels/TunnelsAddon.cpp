// The "Tunnels" add-on: offers createTunnelRunnerProvider to the share flow, and on load adds
// --preferred-tunnel to the share command and stores it once the command line is parsed.
#include <CLI/CLI.hpp>

#include "addons/Tunnels.h"
#include "addons/tunnels/TunnelRunnerProvider.h"
#include "core/Addons.h"

namespace tvx {
namespace {

void load() {
  // The observers keep the provider for as long as they are subscribed.
  std::shared_ptr<const TunnelRunnerProvider> provider = createTunnelRunnerProvider();
  TVXEvent::cliArgumentsShareOptionsRegister().subscribe(makeObserver([provider](Kwargs& kwargs) {
    if (auto* parser = kwargPointer<CLI::App>(kwargs, "parser")) provider->registerCLIArguments(*parser);
  }));
  TVXEvent::cliArgumentsStore().subscribe(makeObserver([provider](Kwargs& kwargs) {
    if (const auto* args = kwargPointer<ParsedArguments>(kwargs, "args")) provider->handlePreferredTunnelSetting(*args);
  }));
}

}  // namespace

void registerTunnelsAddon() {
  AddonDescriptor addon{.name = ADDON_TUNNELS, .objects = {}, .load = load};
  addon.offer(
      CREATE_TUNNEL_RUNNER_PROVIDER,
      TunnelRunnerProviderFactory(
          [](const std::optional<std::filesystem::path>& configPath) -> std::unique_ptr<TunnelRunnerProviderInterface> {
            return std::make_unique<TunnelRunnerProvider>(configPath);
          }));
  registerAddon(std::move(addon));
}

}  // namespace tvx
