#include "core/GLibLog.h"

#include <glib.h>

#include <mutex>
#include <string>

#include "core/Kernel.h"

namespace tvx {

namespace {

// Every module links its own copy of this file, so the mark that the writer is set lives in
// GLib, which the process holds once.
constexpr const char* ROUTED_MARK = "tvx-glib-log-routed";

LogLevel levelOf(GLogLevelFlags flags) {
  if ((flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return LogLevel::ERROR;
  if ((flags & G_LOG_LEVEL_WARNING) != 0) return LogLevel::WARNING;
  if ((flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) != 0) return LogLevel::INFO;
  return LogLevel::DEBUG;
}

GLogWriterOutput writeToLogger(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string domain = "GLib";
  std::string message;
  for (gsize i = 0; i < count; ++i) {
    const std::string key = fields[i].key;
    if (fields[i].length >= 0) continue;  // binary fields: nothing to show
    const auto* value = static_cast<const char*>(fields[i].value);
    if (key == "GLIB_DOMAIN" && value != nullptr) domain = value;
    if (key == "MESSAGE" && value != nullptr) message = value;
  }
  getLogger("tvx.glib")->log(levelOf(flags), domain + ": " + message);
  return G_LOG_WRITER_HANDLED;
}

}  // namespace

void routeGLibLogs() {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (g_quark_try_string(ROUTED_MARK) != 0) return;
  g_quark_from_static_string(ROUTED_MARK);
  g_log_set_writer_func(writeToLogger, nullptr, nullptr);
}

}  // namespace tvx
