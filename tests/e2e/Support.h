// Shared pieces of the end-to-end tests: where the binaries are, line checks, and the shared
// test helpers by their short names.
#pragma once

#include <string>
#include <vector>

#include "support/Files.h"
#include "support/Ports.h"

namespace tvx::e2e {

using test::closedPort;
using test::HeldPort;
using test::patternBytes;
using test::TempDir;
using test::writeFile;

std::string tvxBinary();

// Whether `expected` occur in `lines` in this order (other lines may come between them).
bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& expected);
std::vector<std::string> splitLines(const std::string& text);

}  // namespace tvx::e2e
