#include "core/Sentry.h"

#include <stdexcept>

namespace tvx::sentry {

// The network client arrives in the next change; until then no DSN is accepted, so nothing
// pretends to report.
void initialize(const std::string&, const std::string&) {
  throw std::runtime_error("error reporting is not available in this build");
}
bool isInitialized() { return false; }
void captureRecord(const LogRecord&) {}
void shutdownForTesting() {}

}  // namespace tvx::sentry
