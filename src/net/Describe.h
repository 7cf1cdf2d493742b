// Texts for log lines and messages: durations in seconds and exceptions with their type.
// Pure functions; any thread.
#pragma once

#include <chrono>
#include <exception>
#include <string>

namespace tvx::net {

// "12" for whole seconds, "0.25" otherwise.
std::string formatSeconds(std::chrono::milliseconds duration);
// "{type}: {what}" of an exception, the type without its namespaces; "unknown error" for an
// exception that is no std::exception (or none).
std::string describeException(const std::exception& e);
std::string describeException(const std::exception_ptr& e);

}  // namespace tvx::net
