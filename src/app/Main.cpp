#include "app/Main.h"

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "addons/Registry.h"
#include "app/Cli.h"
#include "app/Interrupt.h"
#include "core/Errors.h"
#include "core/Kernel.h"
#include "core/ProcessExit.h"
#include "core/Sentry.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "net/HttpClient.h"
#include "net/SentryTransport.h"
#include "server/Server.h"

namespace tvx {
namespace {

LoggerPtr& entryLogger() {
  static LoggerPtr logger;
  return logger;
}

LoggerPtr logger() {
  if (!entryLogger()) {
    entryLogger() = getLogger("Core");
  }
  return entryLogger();
}

// What the whole run needs, started first and stopped last in a written order: the network
// library is set up before any service can register an exit step (its own clean-up then runs
// after main has returned), and the registered steps run stage by stage when the run is over:
// reports drained, the clipboard released, error reports flushed (see core/ProcessExit.h).
class ProcessLifetime {
 public:
  ProcessLifetime() { net::initialiseNetworkLibrary(); }
  ~ProcessLifetime() { runProcessExitSteps(); }
  ProcessLifetime(const ProcessLifetime&) = delete;
  ProcessLifetime& operator=(const ProcessLifetime&) = delete;
};

int reportFailure(const std::function<void()>& report) {
  try {
    report();
  } catch (const std::exception& e) {
    // RAISE_EXCEPTION=True asks for the error itself instead of the friendly report.
    std::cerr << "tvx: " << e.what() << std::endl;
  }
  return 1;
}

}  // namespace

void startUp() {
  // Error reports leave through the network library, which core cannot reach by itself.
  sentry::setTransportFactory(net::makeSentryTransport);
  setupKernel();
  registerBuiltInAddons();
  logger();
  auto& settings = setupSettings(logger());
  settings.getFeatureManager();
}

int main() { return isCLIMode() ? runCLIMain() : runGUIMain(); }

int runWithErrorMapping(const std::function<int()>& run) {
  try {
    const int status = run();
    if (interruptRequested()) {
      reportUserInterrupt();
      return 0;
    }
    return status;
  } catch (const UserInterrupt&) {
    reportUserInterrupt();
    return 0;
  } catch (const ConnectionError&) {
    return reportFailure([] { sendException(logger(), "Failed to connect server"); });
  } catch (const nlohmann::json::parse_error&) {
    return reportFailure([] { sendException(logger(), "Server return error"); });
  } catch (const std::system_error& e) {
    if (interruptRequested()) {
      reportUserInterrupt();
      return 0;
    }
    if (isAccessDenied(e.code())) {
      return 1;
    }
    if (isConnectionError(e.code())) {
      return reportFailure([] { sendException(logger(), "Failed to connect server"); });
    }
    return reportFailure([&e] { sendException(logger(), e); });
  } catch (const std::exception& e) {
    if (interruptRequested()) {
      reportUserInterrupt();
      return 0;
    }
    return reportFailure([&e] { sendException(logger(), e); });
  }
}

void hideSecretArguments(int argc, char** argv) {
  constexpr std::string_view OPTION = "--auth-password";
  for (int i = 1; i < argc; ++i) {
    const std::string_view word(argv[i]);
    char* secret = nullptr;
    if (word == OPTION && i + 1 < argc) {
      secret = argv[++i];
    } else if (word.starts_with(std::string(OPTION) + "=")) {
      secret = argv[i] + OPTION.size() + 1;
    }
    if (secret != nullptr) {
      std::memset(secret, 0, std::strlen(secret));
    }
  }
}

int programMain(int argc, char** argv) {
  const ProcessLifetime lifetime;
  std::vector<std::string> arguments(argv, argv + argc);
  setProcessArguments(std::move(arguments));
  // The share can run for hours; its password should not sit in the process list meanwhile.
  hideSecretArguments(argc, argv);
  InterruptWatcher watcher;
  try {
    startUp();
  } catch (const std::exception& e) {
    std::cerr << "tvx: start-up failed: " << e.what() << std::endl;
    return 1;
  }
  return runWithErrorMapping([] { return main(); });
}

}  // namespace tvx
