/*
 * Builds log texts: a millisecond duration as seconds without trailing zeros, and an exception as
 * its demangled class name, namespaces dropped, followed by what().
 */
#include "net/Describe.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tvx::net {

std::string formatSeconds(std::chrono::milliseconds duration) {
  const auto ms = duration.count();
  // Whole seconds print bare; anything else gets three decimals, then loses its trailing zeros:
  // 1500 gives "1.500", then "1.5", and 250 gives "0.25".
  if (ms % 1000 == 0) return std::to_string(ms / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", static_cast<double>(ms) / 1000.0);
  std::string out = text;
  while (!out.empty() && out.back() == '0') out.pop_back();
  return out;
}

std::string describeException(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  // Falls back to the mangled name if demangling fails; a thrown std::runtime_error reads
  // "runtime_error: ...".
  std::string type = status == 0 && demangled ? demangled.get() : mangled;
  const auto colon = type.rfind("::");
  if (colon != std::string::npos) type.erase(0, colon + 2);
  return type + ": " + e.what();
}

std::string describeException(const std::exception_ptr& e) {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return describeException(ex);
  } catch (...) {
  }
  return "unknown error";
}

}  // namespace tvx::net
