// The process environment as the program reads it: variables, switches, its own path and the
// executable search path. Any thread; every call reads the environment afresh.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tvx {

// The variable's value; nullopt when it is unset or empty (the program treats both alike).
std::optional<std::string> envValue(const std::string& name);
// The variable's value, also when it is set but empty: for overrides of build settings, where an
// empty value means "none" (e.g. no STUN servers) rather than "the built-in default".
std::optional<std::string> envSetting(const std::string& name);
// On only for the exact text "True".
bool envSwitch(const std::string& name);

// The running program's own path (/proc/self/exe on Linux); empty when unknown.
std::filesystem::path executablePath();

// The absolute path of an executable file: a name with a "/" is taken as a path, any other is
// looked up on PATH (an empty entry meaning the working directory). nullopt when none is found.
std::optional<std::filesystem::path> findExecutable(const std::string& name);

}  // namespace tvx
