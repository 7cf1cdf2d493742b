// The account commands `login`, `register`, `logout` and `status`: their entries in the command
// line (help texts and options) and the handling of a run that names one of them.
// Main thread: the command line is built and handled there.
#pragma once

#include <string>

#include "core/Arguments.h"

namespace tvx {

// Adds the four commands to the registry (nothing without one). `--mode` defaults to "web" when
// the GUI add-on is loaded and "cli" otherwise.
void registerAuthCommands(CommandRegistry* commandRegistry, bool guiLoaded);

// Runs the command named by `args` through the feature manager and sets argPolicy.exitCode (0 on
// success, 1 otherwise); a run that names none of the four is left alone. Errors are reported
// through sendException (exit code 1). argPolicy.interrupt reaches the login: where the login
// ends on it (the e-mail prompt, the wait for the session token) it fails like any other (exit
// code 1); elsewhere the error escapes, for the program to end on the user's request.
void handleAuthCommands(const ParsedArguments& args, ArgPolicy& argPolicy);

}  // namespace tvx
