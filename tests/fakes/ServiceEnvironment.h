// One stand-in service (ServiceProcess) for a whole test program: started before the first test,
// on the main thread (which outlives every test, so the child does too), with FILESHARE_TEST
// pointing at it (the API client reads that variable once per process) and no proxies, outgoing
// host overrides or error reports in the environment. Test threads only.
//
// Typical use (a test program's main):
//   ::testing::AddGlobalTestEnvironment(new test::ServiceEnvironment([] { SettingsGetter::construct(); }));
//   ... in a test: test::sharedService().lastLogin()
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "fakes/ServiceProcess.h"
#include "support/Environment.h"

namespace tvx::test {

class ServiceEnvironment : public ::testing::Environment {
 public:
  // `afterStart` runs once the service is up and the environment set (settings, add-ons);
  // `beforeStop` before they are undone.
  explicit ServiceEnvironment(std::function<void()> afterStart = {}, std::function<void()> beforeStop = {});
  void SetUp() override;
  void TearDown() override;

 private:
  std::function<void()> afterStart_;
  std::function<void()> beforeStop_;
  std::unique_ptr<ScopedEnv> env_;
};

// Whether the program's service came up.
bool sharedServiceStarted();
// The program's service. A test should first check sharedServiceStarted (prepareSharedService does).
ServiceProcess& sharedService();
// For a test's SetUp: fails the test when the service never started, brings it back if a test
// stopped it, and drops what earlier tests set (ServiceProcess::reset).
void prepareSharedService();

}  // namespace tvx::test
