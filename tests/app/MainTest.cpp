/*
 * Checks two parts of the program's entry. hideSecretArguments rewrites argv in place so that
 * password values no longer show in the process list. runWithErrorMapping turns a run's return
 * value or escaping exception into an exit status and at most a short printed message. A last
 * check covers runGUIMain when the GUI add-on is absent.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "app/Main.h"

namespace tvx {
namespace {

TEST(HideSecretArguments, BlanksPasswordValuesOnly) {
  struct Case {
    std::vector<std::string> argv;
    std::vector<std::string> shown;
  };
  // The value after a separate --auth-password is blanked, and the =pw form keeps its prefix. A
  // trailing flag with no value is left alone, and a value after --auth-user is not a secret.
  const Case cases[] = {
      {{"tvx", "share", "f", "--auth-password", "pw", "--port", "2000"},
       {"tvx", "share", "f", "--auth-password", "", "--port", "2000"}},
      {{"tvx", "f", "--auth-password=pw"}, {"tvx", "f", "--auth-password="}},
      {{"tvx", "f", "--auth-password"}, {"tvx", "f", "--auth-password"}},
      {{"tvx", "--auth-user", "pw", "f"}, {"tvx", "--auth-user", "pw", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    // The copy is what gets rewritten in place; the char pointers point into it, so it must
    // outlive argv.
    auto storage = c.argv;
    std::vector<char*> argv;
    for (auto& word : storage) argv.push_back(word.data());
    // The vector's size stands in for argc, exactly as main would pass it.
    hideSecretArguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> shown;
    for (char* word : argv) shown.emplace_back(word);  // up to the first NUL, as the process list shows it
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace tvx

#include <system_error>

#include <nlohmann/json.hpp>

#include "app/Cli.h"
#include "app/Interrupt.h"
#include "core/Errors.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "support/Capture.h"

namespace tvx {
namespace {

class ErrorMappingTest : public ::testing::Test {
 protected:
  // Runs once for the suite; the hasInstance guard keeps settings from being constructed twice in
  // one test process.
  static void SetUpTestSuite() {
    setupKernel();
    if (!SettingsGetter::hasInstance()) SettingsGetter::construct();
  }
  // An interrupt case leaves the flag set, and the flag is global, so each test starts and ends
  // clean.
  void SetUp() override { resetInterruptForTesting(); }
  void TearDown() override { resetInterruptForTesting(); }
  test::PrintCapture printed;
};

TEST_F(ErrorMappingTest, WhatEscapesBecomesAMessageAndAStatus) {
  struct Case {
    const char* name;
    std::function<int()> run;
    int status;
    std::optional<std::string> firstLine;  // nullopt: nothing printed
  };
  const std::string oops = "Oops, something went wrong: ";
  // Both a ConnectionError and a refused socket map to the same connection message. A JSON type
  // error from a bad reply maps to the server message, and any other exception prints its own
  // what() text. A permission error prints nothing but still returns 1. An interrupt returns 0,
  // and its first printed line is empty.
  const Case cases[] = {
      {"normal", [] { return 3; }, 3, std::nullopt},
      {"interrupt", []() -> int { throw UserInterrupt(); }, 0, ""},
      {"connection", []() -> int { throw ConnectionError("Cannot connect to any Talvero server."); }, 1,
       oops + "Failed to connect server"},
      {"refused socket",
       []() -> int { throw std::system_error(std::make_error_code(std::errc::connection_refused), "connect"); }, 1,
       oops + "Failed to connect server"},
      {"bad service reply", []() -> int { return nlohmann::json::parse("<html>").get<int>(); }, 1,
       oops + "Server return error"},
      {"access refused",
       []() -> int { throw std::system_error(std::make_error_code(std::errc::permission_denied), "open"); }, 1,
       std::nullopt},
      {"anything else", []() -> int { throw std::runtime_error("disk on fire"); }, 1, oops + "disk on fire"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so each case's expected first line is compared only against its own
    // output.
    printed.clear();
    resetInterruptForTesting();
    EXPECT_EQ(runWithErrorMapping(c.run), c.status);
    if (c.firstLine) {
      ASSERT_FALSE(printed.lines().empty());
      EXPECT_EQ(printed.lines().front(), *c.firstLine);
    } else {
      EXPECT_TRUE(printed.lines().empty()) << printed.lines().front();
    }
  }
}

// An interrupt noticed only after the run returned still ends with the message and status 0.
TEST_F(ErrorMappingTest, InterruptWithoutExceptionIsReportedOnce) {
  // The run both requests and reports the interrupt and then returns 1. The mapping still yields
  // 0, and the message appears once, not a second time from the mapping.
  EXPECT_EQ(runWithErrorMapping([] {
              requestInterruptForTesting();
              reportUserInterrupt();
              return 1;
            }),
            0);
  EXPECT_EQ(printed.lines(), (std::vector<std::string>{"", "Exiting on user request (Ctrl+C)..."}));
}

TEST_F(ErrorMappingTest, GuiWithoutItsAddOnSaysSo) {
  // In this build no GUI add-on is present, so the call returns 1 after the one explanatory line.
  EXPECT_EQ(runGUIMain(), 1);
  EXPECT_EQ(printed.lines(),
            std::vector<std::string>{"GUI support not available. Install required dependencies or use CLI mode."});
}

}  // namespace
}  // namespace tvx
