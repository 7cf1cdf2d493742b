// The program's entry: start-up, the choice of mode and the mapping of what escapes the run
// to a message and an exit status.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace tvx {

// Kernel, the built-in add-ons' registration, logger, settings (which load the add-ons), the
// feature manager. Throws on failure.
void startUp();

// Command-line mode or the form GUI; returns the run's status.
int main();

// Runs `run` and maps what escapes it: a user interrupt to status 0, failures to their
// messages and status 1. Also reports an interrupt that ended the run without an exception.
int runWithErrorMapping(const std::function<int()>& run);

// Blanks the values of --auth-password in the process's own argument memory (what other users
// see in the process list); the program reads its arguments from the copy taken before.
void hideSecretArguments(int argc, char** argv);

// The whole program: argument list, signal handling, start-up and main.
int programMain(int argc, char** argv);

}  // namespace tvx
