// GLib's log messages, once routed, reach the program's log and neither standard output nor
// standard error: the old g_log calls (libnice's, GLib's own g_warning) and the structured ones
// alike. A second routing, as a second module makes it, leaves the first in place.
#include "core/GLibLog.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "support/Capture.h"
#include "support/Files.h"

namespace tvx {
namespace {

// Points file descriptors 1 and 2 at a file while alive.
class OutputCapture {
 public:
  explicit OutputCapture(const std::filesystem::path& file)
      : file_(std::fopen(file.c_str(), "w")), out_(::dup(STDOUT_FILENO)), err_(::dup(STDERR_FILENO)) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(::fileno(file_), STDOUT_FILENO);
    ::dup2(::fileno(file_), STDERR_FILENO);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  ~OutputCapture() {
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(out_, STDOUT_FILENO);
    ::dup2(err_, STDERR_FILENO);
    ::close(out_);
    ::close(err_);
    std::fclose(file_);
  }

 private:
  std::FILE* file_;
  int out_;
  int err_;
};

TEST(GLibLog, WarningsReachTheLogAndNotTheTerminal) {
  test::TempDir dir;
  test::LogCapture log(LogLevel::INFO);
  {
    OutputCapture output(dir / "output");
    routeGLibLogs();
    routeGLibLogs();  // another module's turn: GLib would abort on a second writer
    g_log("libnice", G_LOG_LEVEL_WARNING, "agent %d lost its socket", 3);
    g_log_structured("GLib-GIO", G_LOG_LEVEL_WARNING, "MESSAGE", "no proxy resolver");
    g_log("Gtk", G_LOG_LEVEL_CRITICAL, "assertion 'widget != NULL' failed");
    g_log("libnice", G_LOG_LEVEL_MESSAGE, "gathering done");
  }
  EXPECT_EQ(test::readFile(dir / "output"), "");
  struct Expected {
    const char* message;
    LogLevel level;
  };
  const Expected expected[] = {
      {"libnice: agent 3 lost its socket", LogLevel::WARNING},
      {"GLib-GIO: no proxy resolver", LogLevel::WARNING},
      {"Gtk: assertion 'widget != NULL' failed", LogLevel::ERROR},
      {"libnice: gathering done", LogLevel::INFO},
  };
  const auto records = log.records();
  ASSERT_EQ(records.size(), std::size(expected));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(expected[i].message);
    EXPECT_EQ(records[i].rawMessage, expected[i].message);
    EXPECT_EQ(records[i].level, expected[i].level);
  }
}

}  // namespace
}  // namespace tvx
