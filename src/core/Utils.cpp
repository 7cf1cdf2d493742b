#include "core/Utils.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/Process.h"
#include "core/ProcessExit.h"
#include "core/Settings.h"
#include "core/UniqueFd.h"
#include "core/codec/Utf8.h"

namespace tvx {

namespace {

struct Console {
  std::mutex mutex;
  std::function<void(const std::string&)> sink;
  const detail::ConsoleOverlay* overlay = nullptr;
};

Console& console() {
  static detail::NoDestructor<Console> instance;
  return instance.get();
}

LoggerPtr utilsLogger() {
  static const LoggerPtr logger = getLogger("tvx.utils");
  return logger;
}

}  // namespace

namespace detail {

std::mutex& consoleMutex() { return console().mutex; }

void setConsoleOverlay(const ConsoleOverlay* overlay) { console().overlay = overlay; }

void writeConsoleLocked(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

bool consoleIsTerminal() {
  std::lock_guard lock(console().mutex);
  return !console().sink && ::isatty(STDOUT_FILENO) == 1;
}

int consoleColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 0;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Console output
// ---------------------------------------------------------------------------
void flushPrint(std::string_view text) {
  auto& c = console();
  std::lock_guard lock(c.mutex);
  if (c.sink) {
    c.sink(std::string(text));
    return;
  }
  std::string out;
  if (c.overlay) out = c.overlay->erase();
  out.append(text);
  out.push_back('\n');
  if (c.overlay) out += c.overlay->draw();
  detail::writeConsoleLocked(out);
}

void printPrompt(std::string_view prompt) {
  auto& c = console();
  std::lock_guard lock(c.mutex);
  if (c.sink) {
    c.sink(std::string(prompt));
    return;
  }
  detail::writeConsoleLocked(prompt);
}

void setPrintSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(console().mutex);
  console().sink = std::move(sink);
}

// ---------------------------------------------------------------------------
// Error report
// ---------------------------------------------------------------------------
namespace {

// An error's text often carries a peer's words (a service's message, a tunnel program's output):
// each of its lines is cleaned before it reaches the terminal.
std::string printableLines(std::string_view text) {
  std::string out;
  for (std::size_t start = 0;;) {
    const auto end = text.find('\n', start);
    out += printable(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return out;
    out += '\n';
    start = end + 1;
  }
}

void printErrorBlock(const std::string& text, const std::optional<std::string>& action,
                     const std::string& errorPrefix) {
  flushPrint(errorPrefix + ": " + printableLines(text));
  flushPrint(action ? *action : "Please try again or try later.");
  flushPrint();
  flushPrint(std::string("If you still get the same problem, please contact us at ") + supportUrl() + ".");
  flushPrint("We will fix the problem as soon as possible.");
  flushPrint();
}

}  // namespace

void sendException(const LoggerPtr& logger, const std::exception& e, const std::optional<std::string>& action,
                   const std::string& errorPrefix) {
  printErrorBlock(e.what(), action, errorPrefix);
  if (logger) logger->error(e.what(), &e);
  if (!envSwitch("RAISE_EXCEPTION")) return;
  // Rethrow the very object when it is the one being handled, so callers keep its type.
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& handled) {
      if (&handled == &e) throw;
    } catch (...) {
    }
  }
  throw std::runtime_error(e.what());
}

void sendException(const LoggerPtr& logger, const std::string& message, const std::optional<std::string>& action,
                   const std::string& errorPrefix) {
  printErrorBlock(message, action, errorPrefix);
  if (logger) {
    // Called from a handler, the record carries the error being handled.
    const std::exception* handled = nullptr;
    std::exception_ptr current = std::current_exception();
    if (current) {
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& e) {
        handled = &e;
        logger->error(message, handled);
      } catch (...) {
      }
    }
    if (!handled) logger->error(message);
  }
  if (envSwitch("RAISE_EXCEPTION")) throw std::runtime_error(message);
}

// ---------------------------------------------------------------------------
// Sizes
// ---------------------------------------------------------------------------
namespace {

// Fixed-point text with exact half-to-even rounding of the double's value, whatever the locale.
std::string fixed(double value, int decimals) {
  std::array<char, 512> buffer{};
  auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed,
                                 std::max(decimals, 0));
  if (ec != std::errc{}) return std::to_string(value);
  return std::string(buffer.data(), end);
}

}  // namespace

std::string formatSize(double size, std::optional<int> decimals, std::optional<bool> plural) {
  const int places = decimals                             ? *decimals
                     : size < static_cast<double>(ONE_GB) ? 0
                     : size < static_cast<double>(ONE_TB) ? 1
                                                          : 2;
  // The plural flag does not change the text: "1 Bytes" is what the program has always shown.
  (void)plural;
  if (size < 1000.0) return fixed(size, places) + " Bytes";
  static constexpr std::array<char, 8> prefixes{'K', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'};
  double scaled = size / 1000.0;
  std::size_t index = 0;
  while (index + 1 < prefixes.size() && scaled >= 1000.0) {
    scaled /= 1000.0;
    ++index;
  }
  return fixed(scaled, places) + prefixes[index];
}

// ---------------------------------------------------------------------------
// Clipboard
// ---------------------------------------------------------------------------
namespace {

std::mutex& clipboardOwnersMutex() {
  static detail::NoDestructor<std::mutex> mutex;
  return mutex.get();
}
// An xclip that our copy left holding the selection. It is not our child (it detached itself),
// so nothing keeps its pid from being reused by the time the program ends: it is known by its
// start time as well, and by a pidfd, which signals that process or none.
struct ClipboardOwner {
  pid_t pid = 0;
  std::string startTime;
  UniqueFd handle;
};
std::vector<ClipboardOwner>& clipboardOwners() {
  static detail::NoDestructor<std::vector<ClipboardOwner>> owners;
  return owners.get();
}
// Clipboard tools still running in the foreground.
std::vector<Process>& foregroundTools() {
  static detail::NoDestructor<std::vector<Process>> tools;
  return tools.get();
}

void releaseAtExit() {
  static std::once_flag atExit;
  std::call_once(atExit, [] { atProcessExit(ExitStage::clipboard, [] { releaseClipboard(); }); });
}

void keepUntilExit(Process process) {
  {
    std::lock_guard lock(clipboardOwnersMutex());
    foregroundTools().push_back(std::move(process));
  }
  releaseAtExit();
}

#if defined(__linux__)
std::optional<std::string> processName(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string command;
  if (!comm || !std::getline(comm, command)) return std::nullopt;
  return command;
}

// Clock ticks after boot at which the process started (field 22 of /proc/PID/stat): with the
// pid, it names one process for as long as the system runs.
std::optional<std::string> processStartTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!stat || !std::getline(stat, text)) return std::nullopt;
  // The name (field 2) may hold blanks and parentheses; the fields after it hold neither.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::size_t pos = close + 1;
  std::string field;
  for (int index = 3; index <= 22; ++index) {
    const auto start = text.find_first_not_of(' ', pos);
    if (start == std::string::npos) return std::nullopt;
    pos = text.find(' ', start);
    field = text.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
  }
  return field;
}

std::set<pid_t> processesNamed(const std::string& name) {
  std::set<pid_t> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.empty() || !std::all_of(entry.begin(), entry.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const auto pid = static_cast<pid_t>(std::stol(entry));
    if (processName(pid) == name) found.insert(pid);
  }
  return found;
}

void rememberClipboardOwner(pid_t pid) {
  ClipboardOwner owner;
  owner.pid = pid;
  const auto started = processStartTime(pid);
  if (!started) return;  // gone already
  owner.startTime = *started;
  owner.handle.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The handle must be for the process we looked at, not a successor under the same pid.
  if (processStartTime(pid) != started) return;
  clipboardOwners().push_back(std::move(owner));
}

// Only the xclip we saw start: the pid may belong to another process by now.
void stopClipboardOwner(const ClipboardOwner& owner) {
  if (processName(owner.pid) != "xclip" || processStartTime(owner.pid) != owner.startTime) return;
  if (owner.handle) {
    ::syscall(SYS_pidfd_send_signal, owner.handle.get(), SIGTERM, nullptr, 0);
  } else {
    ::kill(owner.pid, SIGTERM);
  }
}
#endif

struct ClipboardTool {
  const char* name;
  std::vector<std::string> arguments;
};

const std::vector<ClipboardTool>& clipboardTools() {
#if defined(__APPLE__)
  static const std::vector<ClipboardTool> tools{{"pbcopy", {}}};
#elif defined(_WIN32)
  static const std::vector<ClipboardTool> tools{{"clip", {}}};
#else
  static const std::vector<ClipboardTool> tools{
      {"xclip", {"-selection", "clipboard"}}, {"xsel", {"--clipboard", "--input"}}, {"wl-copy", {}}};
#endif
  return tools;
}

// Runs the tool with the text on its standard input. The X11 tools fork a process that keeps
// the selection and return at once; one that stays in the foreground is not waited for long:
// it is kept, like the selection owners, until the program ends.
void runClipboardTool(const ClipboardTool& tool, const std::string& text) {
  std::vector<std::string> argv{tool.name};
  argv.insert(argv.end(), tool.arguments.begin(), tool.arguments.end());
  Process::Options options;
  options.argv = std::move(argv);
  options.input = Process::Input::PIPE;
  options.output = Process::Output::DISCARD;
  options.terminateGrace = std::chrono::seconds(1);
  Process process(std::move(options));
  std::optional<std::system_error> writeError;
  try {
    process.writeInput(text);
  } catch (const std::system_error& e) {
    writeError = e;
  }
  process.closeInput();
  const auto status = process.wait(std::chrono::seconds(3));
  if (!status) keepUntilExit(std::move(process));
  if (writeError) throw *writeError;  // NOLINT(misc-throw-by-value-catch-by-reference): a copy of the caught error
  if (status && *status != 0)
    throw std::runtime_error(std::string(tool.name) + " failed with status " + std::to_string(*status));
}

}  // namespace

void releaseClipboard() {
  std::vector<ClipboardOwner> owners;
  std::vector<Process> tools;
  {
    std::lock_guard lock(clipboardOwnersMutex());
    owners.swap(clipboardOwners());
    tools.swap(foregroundTools());
  }
#if defined(__linux__)
  for (const auto& owner : owners) stopClipboardOwner(owner);
#endif
  tools.clear();  // each one is terminated and reaped
}

void copy2Clipboard(const std::string& text) {
  if (text.empty()) return;
  try {
#if defined(__APPLE__)
    ::setenv("PATH", ("/usr/bin:" + envValue("PATH").value_or("")).c_str(), 1);
#endif
#if defined(__linux__)
    const auto before = processesNamed("xclip");
#endif
    const auto& tools = clipboardTools();
    const auto chosen =
        std::find_if(tools.begin(), tools.end(), [](const ClipboardTool& tool) { return findExecutable(tool.name); });
    if (chosen == tools.end()) throw std::runtime_error("No clipboard tool found (xclip, xsel or wl-copy)");
    runClipboardTool(*chosen, text);
    flushPrint("The link has been copied to the clipboard.");
#if defined(__linux__)
    // The xclip that appeared owns the X selection: stopping it now would empty the clipboard
    // before the recipient's link could be pasted. It is stopped when the program ends instead.
    {
      std::lock_guard lock(clipboardOwnersMutex());
      for (pid_t pid : processesNamed("xclip"))
        if (!before.count(pid)) rememberClipboardOwner(pid);
    }
    releaseAtExit();
#endif
  } catch (const std::exception& e) {
    utilsLogger()->error(std::string("Clipboard error: ") + e.what(), &e);
  }
}

// ---------------------------------------------------------------------------
// Language, ports, time
// ---------------------------------------------------------------------------
std::string detectOSLanguage() {
  std::string code;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (auto value = envValue(name)) {
      code = std::move(*value);
      break;
    }
  }
  code = code.substr(0, code.find_first_of(".@"));
  const auto& languages = LANGUAGES();
  if (!code.empty() && std::find(languages.begin(), languages.end(), code) != languages.end()) return code;
  return "english";
}

namespace {

class PortUnavailableError : public std::system_error {
 public:
  PortUnavailableError(int error, int port)
      : std::system_error(error, std::system_category()),
        message_("Port " + std::to_string(port) + " is already in use or not available") {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

int getAvailablePort(std::optional<int> port) {
  const UniqueFd sock(::socket(AF_INET, SOCK_STREAM, 0));
  if (!sock) throw std::system_error(errno, std::system_category(), "socket");
  ::fcntl(sock.get(), F_SETFD, FD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  if (port) {
    if (*port < 0 || *port > 65535) throw PortUnavailableError(EINVAL, *port);
    // As the server's listener does: the closed connections of a share that just ended linger on the
    // port for a minute and must not keep the next share from it. A listening socket still refuses.
    const int one = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(*port));
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw PortUnavailableError(errno, *port);
    return *port;
  }
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::system_error(errno, std::system_category(), "bind");
  socklen_t length = sizeof address;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::system_error(errno, std::system_category(), "getsockname");
  return ntohs(address.sin_port);
}

std::string localTimestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return std::string(buffer, n);
}

// ---------------------------------------------------------------------------
// The --json output file
// ---------------------------------------------------------------------------
std::optional<std::string> jsonFileUnwritable(const std::string& path) {
  const auto reason = [](int err) { return std::generic_category().message(err); };
  // Opened as the writer opens it, less the creation; non-blocking, so that a pipe without a
  // reader refuses instead of holding the run.
  const UniqueFd existing(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (existing) return std::nullopt;
  if (errno != ENOENT) return reason(errno);
  // Missing: the folder must take a new file. (A dangling link is followed by the writer; its
  // target's folder is not looked at here.)
  struct stat link {};
  if (::lstat(path.c_str(), &link) == 0) return std::nullopt;
  const std::filesystem::path asGiven(path);
  const std::filesystem::path folder = asGiven.has_parent_path() ? asGiven.parent_path() : ".";
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return reason(errno);
  if (!S_ISDIR(info.st_mode)) return reason(ENOTDIR);
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return reason(errno);
  return std::nullopt;
}

std::optional<JSONWriter> getJSONWriter(const ParsedArguments& args, std::uint64_t fileSize, const std::string& link,
                                        const std::optional<std::string>& tunnelType) {
  if (!args.json || args.json->empty()) return std::nullopt;

  const DummyUser noAccount;
  const User& user = SettingsGetter::hasInstance() ? SettingsGetter::getInstance().getFeatureManager().user()
                                                   : static_cast<const User&>(noAccount);
  auto orNull = [](const std::optional<std::string>& value) -> nlohmann::ordered_json {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json info;
  info["file"] = orNull(args.file);
  info["file_size"] = fileSize;
  info["upload_mode"] = args.upload ? "server" : "p2p";
  info["tunnel_type"] = tunnelType.value_or("default");
  info["link"] = link;
  info["user"] = {
      {"user", orNull(user.name())}, {"email", orNull(user.email())}, {"serial_number", orNull(user.serialNumber())}};

  const std::string path = *args.json;
  return JSONWriter([info = std::move(info), path]() {
    try {
      // A file name typed in another encoding still gets written, with U+FFFD in its place.
      const std::string text = info.dump(2, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
      // The link opens the share to whoever holds it: only the owner may read the file, also
      // when it replaces one that others could read (its mode is narrowed before it is emptied).
      // A terminal or pipe given as the path (/dev/stdout) is written as it is.
      UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
      struct stat st {};
      if (!file || ::fstat(file.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), path);
      if (S_ISREG(st.st_mode) && (::fchmod(file.get(), 0600) != 0 || ::ftruncate(file.get(), 0) != 0))
        throw std::system_error(errno, std::generic_category(), path);
      for (std::size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(file.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), path);
        written += static_cast<std::size_t>(n);
      }
      if (::close(file.release()) != 0) throw std::system_error(errno, std::generic_category(), path);
      flushPrint("Sharing information saved to " + path);
      return true;
    } catch (const std::exception& e) {
      // The share goes on without the file: one plain line says so; the error block's "contact
      // us" would suggest the share had failed.
      flushPrint(std::string("Failed to write JSON file: ") + e.what());
      utilsLogger()->error(std::string("Failed to write JSON file: ") + e.what(), &e);
      return false;
    }
  });
}

}  // namespace tvx
