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
  const Case cases[] = {
      {{"tvx", "share", "f", "--auth-password", "pw", "--port", "2000"},
       {"tvx", "share", "f", "--auth-password", "", "--port", "2000"}},
      {{"tvx", "f", "--auth-password=pw"}, {"tvx", "f", "--auth-password="}},
      {{"tvx", "f", "--auth-password"}, {"tvx", "f", "--auth-password"}},
      {{"tvx", "--auth-user", "pw", "f"}, {"tvx", "--auth-user", "pw", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    auto storage = c.argv;
    std::vector<char*> argv;
    for (auto& word : storage) argv.push_back(word.data());
    hideSecretArguments(static_cast<int>(argv.size()), argv.data());
    std::vector<std::string> shown;
    for (char* word : argv) shown.emplace_back(word);  // up to the first NUL, as the process list shows it
    EXPECT_EQ(shown, c.shown);
  }
}

}  // namespace
}  // namespace tvx
