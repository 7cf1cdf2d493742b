// What the service tests share: one stand-in service per test program, started before the
// first test with FILESHARE_TEST pointing at it (the API client reads that variable once per
// process), the API add-on registered with the settings, and a fixture that gives each test a
// service in its fresh state. Test threads only.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/ServiceProcess.h"

namespace tvx::e2e {

// The program's service; started by main before any test runs.
test::ServiceProcess& service();

class ServiceTest : public ::testing::Test {
 protected:
  // Brings the service back if a test stopped it, and drops what earlier tests set.
  void SetUp() override;
  // The requests that reached the service at this path, oldest first.
  static std::vector<nlohmann::ordered_json> requestsTo(const std::string& path);
};

}  // namespace tvx::e2e
