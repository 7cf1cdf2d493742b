// A logged-in tvx for end-to-end tests against the stand-in service: the environment that points
// a tvx run at the service with a storage folder of the test's own, and a terminal login into
// that folder. Test threads only.
//
// Typical use:
//   TempDir storage;
//   auto env = accountEnvironment(service, storage.path());
//   ASSERT_TRUE(loginAtTerminal(service, env, "ann@example.test"));
//   run({tvxBinary(), "--cli", "share", file, "--upload"}, env);
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "fakes/ServiceProcess.h"

namespace tvx::e2e {

// The tests' quiet environment, with the service as the program's service (its endorsement key
// trusted), `storage` as the storage folder, and the analytics host "analytics.test" mapped to
// the service. `connectTo` adds entries to TVX_CONNECT_TO.
std::map<std::string, std::string> accountEnvironment(test::ServiceProcess& service,
                                                      const std::filesystem::path& storage,
                                                      const std::string& connectTo = {});

// tvx login --mode cli --email EMAIL, with the one-time code typed once the service has sent it.
// Success when the login asked for the code, ended with 0 and printed "Login successful.".
::testing::AssertionResult loginAtTerminal(test::ServiceProcess& service, const std::map<std::string, std::string>& env,
                                           const std::string& email);

}  // namespace tvx::e2e
