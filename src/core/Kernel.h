// Process-wide services: singletons, the extension events, hookable callables,
// secrets, loggers and the lookup of add-on objects by dotted name.
#pragma once

#include <any>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

namespace tvx {

inline constexpr const char* PUBLIC_VERSION = "3.6";

// ---------------------------------------------------------------------------
// Singleton: one instance per exact class, created under one process-wide lock.
// ---------------------------------------------------------------------------
namespace detail {
std::recursive_mutex& singletonLock();
}

// Usage: class Foo : public Singleton<Foo> { friend class Singleton<Foo>; protected: Foo() = default;
//        void initialize(args...); };
// `construct(args...)` returns the one instance, running `initialize(args...)` on first use only;
// later calls ignore their arguments. `getInstance()` constructs with no arguments when needed.
template <class T>
class Singleton {
 public:
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  template <class... Args>
  static T& construct(Args&&... args) {
    bool created = false;
    {
      std::lock_guard lock(detail::singletonLock());
      if (!slot()) {
        slot().reset(new T());  // NOLINT: constructor is protected, make_unique cannot reach it
        created = true;
      }
    }
    // initialize runs after the lock is released so a slow one does not hold up other classes; the program
    // constructs its singletons on the main thread during start-up.
    if (created) {
      slot()->initialize(std::forward<Args>(args)...);
      slot()->initialized_ = true;
    }
    return *slot();
  }

  static T& getInstance() { return construct(); }
  static bool hasInstance() {
    std::lock_guard lock(detail::singletonLock());
    return static_cast<bool>(slot());
  }
  bool isInitialized() const { return initialized_; }

  // Tests only: forget the instance so the next construct() builds a fresh one.
  static void destroyInstanceForTesting() {
    std::lock_guard lock(detail::singletonLock());
    slot().reset();
  }

 protected:
  Singleton() = default;
  virtual ~Singleton() = default;
  void initialize() {}

 private:
  static std::unique_ptr<T>& slot() {
    static std::unique_ptr<T> instance;
    return instance;
  }
  bool initialized_ = false;
};

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
enum class EventTiming { BEFORE, AFTER };
std::string toString(EventTiming timing);  // "BEFORE" / "AFTER"

// Keyword arguments of a trigger: named values. Subscribers take what they need and ignore the rest.
using Kwargs = std::map<std::string, std::any>;
// The pointer a trigger passed under `name` (events hand objects as T*), or nullptr when it is
// absent or of another type.
template <class T>
T* kwargPointer(const Kwargs& kwargs, const char* name) {
  const auto it = kwargs.find(name);
  if (it == kwargs.end()) return nullptr;
  if (const auto* value = std::any_cast<T*>(&it->second)) return *value;
  return nullptr;
}
using ObserverFn = std::function<void(Kwargs&)>;
// Observers are compared by identity, so subscribe the same Observer object to unsubscribe/find it.
using Observer = std::shared_ptr<const ObserverFn>;
Observer makeObserver(ObserverFn fn);

// A timing as callers may give it: absent, a member, or a text naming one case-insensitively.
using TimingArg = std::variant<std::monostate, EventTiming, std::string, const char*>;
// Throws std::invalid_argument "Invalid timing value: '{timing}'. Must be 'BEFORE' or 'AFTER'."
std::optional<EventTiming> normalizeTiming(const TimingArg& timing);

class EventService : public Singleton<EventService> {
  friend class Singleton<EventService>;

 public:
  bool registerEvent(const std::string& key);  // `register` is a C++ keyword
  bool unregister(const std::string& key);
  bool isRegistered(const std::string& key) const;
  void reset();

  // Runs subscribers. A "timing" entry in kwargs is taken out and used as the timing
  // (an EventTiming or a std::string); `timing` given here wins when both are present.
  void trigger(const std::string& key, Kwargs kwargs = {}, TimingArg timing = {});
  // Throws std::out_of_range "You must register event '{event}' first." for an unknown key,
  // std::invalid_argument "Timing must be EventTiming.BEFORE or EventTiming.AFTER." for an absent timing.
  void subscribe(const std::string& key, const Observer& observer, TimingArg timing = EventTiming::AFTER,
                 int index = -1);
  void unsubscribe(const std::string& key, const Observer& observer, TimingArg timing = {});
  int find(const std::string& key, const Observer& observer, TimingArg timing = EventTiming::AFTER) const;

 private:
  EventService() = default;
  struct Signals {
    std::vector<Observer> before;
    std::vector<Observer> after;
  };
  std::map<std::string, Signals> events_;
};

class Event {
 public:
  explicit Event(std::string key);
  const std::string& key() const { return key_; }
  void subscribe(const Observer& observer, TimingArg timing = EventTiming::AFTER, int index = -1) const;
  void unsubscribe(const Observer& observer, TimingArg timing = {}) const;
  void trigger(Kwargs kwargs = {}) const;

 private:
  // The service is looked up on each call rather than kept, so an Event outlives a test's
  // re-creation of the service.
  std::string key_;
};

struct TVXEvent {
  static const Event& cliArgumentsCommandsRegister();      // "/cli/arguments/commands/create"
  static const Event& cliArgumentsShareOptionsRegister();  // "/cli/arguments/share/options/create"
  static const Event& cliArgumentsStore();                 // "/cli/arguments/get"
  static void registerAll();                               // registers the three keys; part of kernel set-up
};

// ---------------------------------------------------------------------------
// Hookable callables (attach / detach / original).
// C++ cannot swap a function where it is looked up, so a call site holds a HookSlot: the slot
// keeps the current callable, attach wraps it, detach unwraps it.
// ---------------------------------------------------------------------------
// A wrapper triggers its event with the keyword arguments "sender" (the first positional argument
// of a method, else an empty std::any) and "context" (a HookContext). Subscribers may change the
// context: its "kwargs" entry (a Kwargs) reaches the call, and setting "return" skips the call.
using HookArgs = std::vector<std::any>;
using HookContext = std::shared_ptr<Kwargs>;
using HookCallable = std::function<std::any(const HookArgs& args, Kwargs& kwargs)>;

struct HookedFunction {
  std::string name;                           // the target's name (kept through wrapping)
  std::vector<std::string> parameterNames;    // names of the positional parameters (for the context)
  bool isMethod = false;                      // first positional argument is the sender
  std::string event;                          // empty for the innermost callable
  std::shared_ptr<const HookedFunction> bak;  // wrapped callable, or null
  std::vector<std::string> events;            // keys of this wrapper and all below, innermost first
  HookCallable fn;                            // the innermost target's body
  std::any operator()(const HookArgs& args, Kwargs kwargs = {}) const;
};
using HookedPtr = std::shared_ptr<const HookedFunction>;

// The place a hooked callable is looked up from.
class HookSlot {
 public:
  HookSlot(std::string name, HookCallable fn, std::vector<std::string> parameterNames = {}, bool isMethod = false);
  HookedPtr current() const;
  void install(HookedPtr fn);
  std::any operator()(const HookArgs& args, Kwargs kwargs = {}) const { return (*current())(args, std::move(kwargs)); }

 private:
  mutable std::mutex mutex_;
  HookedPtr current_;
};

// Throws std::out_of_range "Event '{event}' is not registered yet!".
HookedPtr attach(const std::string& key, HookSlot& slot);
// Throws std::invalid_argument "'{name}' is not an attached function." or
// std::runtime_error "Event '{event}' is not attached to '{name}'.".
HookedPtr detach(const std::string& key, HookSlot& slot);
HookedPtr original(const HookedPtr& fn);

// ---------------------------------------------------------------------------
// Secrets, loggers, dotted names
// ---------------------------------------------------------------------------
// Environment first (non-empty), then ".secret" (JSON object) in the working directory,
// then in the program's directory.
std::optional<std::string> getSecret(const std::string& name, const std::string& fileName = ".secret");

enum class LogLevel { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

struct LogRecord {
  std::string logger;
  LogLevel level;
  std::string message;     // the formatted line "{asctime} version[{version}] : {message}"
  std::string rawMessage;  // the message alone
  std::string exceptionType;
  std::string exceptionText;
};

// Loggers never print. Warnings and errors go to the error-reporting service when a DSN is set;
// debug and info records are dropped.
class Logger {
 public:
  Logger(std::string name, std::string version);
  const std::string& name() const { return name_; }
  const std::string& version() const { return version_; }
  void debug(const std::string& message) const;
  void info(const std::string& message) const;
  void warning(const std::string& message) const;
  // With an exception, its type and text travel with the record.
  void error(const std::string& message, const std::exception* e = nullptr) const;
  void log(LogLevel level, const std::string& message, const std::exception* e = nullptr) const;

 private:
  std::string name_;
  std::string version_;
};
using LoggerPtr = std::shared_ptr<const Logger>;

LoggerPtr getLogger(const std::string& name, const std::string& version = PUBLIC_VERSION);

// Tests: observe every record at `lowest` level and above, whatever the DSN (debug and info
// records reach nothing else).
void setLogObserver(std::function<void(const LogRecord&)> observer, LogLevel lowest = LogLevel::WARNING);

// Kernel set-up: reads SENTRY_DSN, registers the TVXEvent keys. Idempotent.
void setupKernel();

// Resolves "addons.{Addon}.{object}" over the compiled-in add-on registry.
// Throws std::runtime_error "Unable to import '{qualifiedName}'." for a missing object.
std::any classForName(const std::string& dottedName);

}  // namespace tvx
