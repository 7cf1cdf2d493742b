/*
 * Gathers the kernel services. It holds a keyed event bus with a BEFORE list and an AFTER list of
 * observers per key, and the TVXEvent keys that setup registers. It holds hook slots whose
 * callables can be wrapped so that each call fires an event. It also provides secrets from the
 * environment or a JSON file, loggers that forward records to one process-wide observer and to
 * Sentry, and lookup of addon objects by dotted name. A timing may arrive as EventTiming, as text
 * or as nothing; normalizeTiming turns every form into an optional EventTiming. attach needs its
 * key registered first, which setupKernel does for the TVXEvent keys.
 */
#include "core/Kernel.h"

#include <cxxabi.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/Addons.h"
#include "core/Environment.h"
#include "core/PrivateFile.h"
#include "core/SecretFile.h"
#include "core/Sentry.h"

namespace tvx {

namespace detail {
// A function-local static exists before its first use, whatever order static objects in other
// files are initialised in. It is recursive, so a thread that already holds it can take it again.
std::recursive_mutex& singletonLock() {
  static std::recursive_mutex lock;
  return lock;
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
std::string toString(EventTiming timing) { return timing == EventTiming::BEFORE ? "BEFORE" : "AFTER"; }

// subscribe, unsubscribe and find compare these shared pointers. An observer is therefore
// identified by the object made here, not by the function it wraps: two makeObserver calls on the
// same function give two distinct observers.
Observer makeObserver(ObserverFn fn) { return std::make_shared<const ObserverFn>(std::move(fn)); }

namespace {

// The match ignores case, so "before" and "After" are accepted. Any other text, the empty string
// included, throws invalid_argument.
std::optional<EventTiming> timingFromText(const std::string& text) {
  std::string upper = text;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "BEFORE") return EventTiming::BEFORE;
  if (upper == "AFTER") return EventTiming::AFTER;
  throw std::invalid_argument("Invalid timing value: '" + text + "'. Must be 'BEFORE' or 'AFTER'.");
}

// A "timing" keyword argument may carry any value; only the kinds a timing can take are accepted.
TimingArg timingFromAny(const std::any& value) {
  // An empty any, or an optional<EventTiming> without a value, means no timing. Any other stored
  // type throws.
  if (!value.has_value()) return std::monostate{};
  if (const auto* t = std::any_cast<EventTiming>(&value)) return *t;
  if (const auto* s = std::any_cast<std::string>(&value)) return *s;
  if (const auto* c = std::any_cast<const char*>(&value)) return *c;
  if (const auto* o = std::any_cast<std::optional<EventTiming>>(&value)) {
    if (*o) return **o;
    return std::monostate{};
  }
  throw std::invalid_argument(std::string("Timing must be an EventTiming member, a string or None, got ") +
                              value.type().name() + ".");
}

}  // namespace

std::optional<EventTiming> normalizeTiming(const TimingArg& timing) {
  if (std::holds_alternative<std::monostate>(timing)) return std::nullopt;
  if (const auto* t = std::get_if<EventTiming>(&timing)) return *t;
  if (const auto* s = std::get_if<std::string>(&timing)) return timingFromText(*s);
  // This is the only alternative left. A null C string means no timing, like monostate.
  const char* c = std::get<const char*>(timing);
  if (c == nullptr) return std::nullopt;
  return timingFromText(c);
}

// A duplicate key leaves the existing observers in place and returns false.
bool EventService::registerEvent(const std::string& key) {
  if (events_.count(key)) return false;
  events_.emplace(key, Signals{});
  return true;
}

// Removing a key drops its observers in both lists.
bool EventService::unregister(const std::string& key) {
  auto it = events_.find(key);
  if (it == events_.end()) return false;
  events_.erase(it);
  return true;
}

bool EventService::isRegistered(const std::string& key) const { return events_.count(key) != 0; }

void EventService::reset() { events_.clear(); }

// The explicit timing wins; a "timing" entry in kwargs decides only when the explicit one is
// monostate. The entry is erased either way, so observers never see it. No timing runs both lists,
// BEFORE first. The timing is normalised before the key lookup, so bad timing text throws even for
// an unregistered key.
void EventService::trigger(const std::string& key, Kwargs kwargs, TimingArg timing) {
  TimingArg fromKwargs;
  if (auto it = kwargs.find("timing"); it != kwargs.end()) {
    fromKwargs = timingFromAny(it->second);
    kwargs.erase(it);
  }
  const auto when = normalizeTiming(std::holds_alternative<std::monostate>(timing) ? fromKwargs : timing);
  auto it = events_.find(key);
  if (it == events_.end()) return;
  // Copies: a subscriber may (un)subscribe while the signal runs.
  if (!when || *when == EventTiming::BEFORE) {
    const auto before = it->second.before;
    for (const auto& observer : before) (*observer)(kwargs);
  }
  // The key is looked up again because a BEFORE observer may have unregistered it or reset the
  // service, which invalidates the old iterator.
  it = events_.find(key);
  if (it == events_.end()) return;
  if (!when || *when == EventTiming::AFTER) {
    const auto after = it->second.after;
    for (const auto& observer : after) (*observer)(kwargs);
  }
}

// An observer already in the chosen list is ignored and keeps its old place. An index of -1, or
// one at or past the end, appends. A nonnegative index inserts at that position. Any other
// negative index counts back from the end, clamped to 0. With 3 observers, -2 inserts at 1, -10 at
// 0 and 5 at 3.
void EventService::subscribe(const std::string& key, const Observer& observer, TimingArg timing, int index) {
  auto it = events_.find(key);
  if (it == events_.end()) throw std::out_of_range("You must register event '" + key + "' first.");
  const auto when = normalizeTiming(timing);
  // Subscribing needs a concrete timing, unlike trigger and unsubscribe, which read no timing as
  // both.
  if (!when) throw std::invalid_argument("Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
  auto& signal = *when == EventTiming::BEFORE ? it->second.before : it->second.after;
  if (std::find(signal.begin(), signal.end(), observer) != signal.end()) return;
  const auto size = static_cast<long>(signal.size());
  long position;
  if (index == -1 || index >= size) {
    position = size;
  } else if (index >= 0) {
    position = index;
  } else {
    position = std::max(0L, size + index);
  }
  signal.insert(signal.begin() + position, observer);
}

// An unknown key is ignored. With no timing the observer leaves both lists, and remove erases
// every occurrence.
void EventService::unsubscribe(const std::string& key, const Observer& observer, TimingArg timing) {
  auto it = events_.find(key);
  if (it == events_.end()) return;
  const auto when = normalizeTiming(timing);
  auto drop = [&](std::vector<Observer>& signal) {
    signal.erase(std::remove(signal.begin(), signal.end(), observer), signal.end());
  };
  if (!when || *when == EventTiming::BEFORE) drop(it->second.before);
  if (!when || *when == EventTiming::AFTER) drop(it->second.after);
}

int EventService::find(const std::string& key, const Observer& observer, TimingArg timing) const {
  auto it = events_.find(key);
  if (it == events_.end()) return -1;
  const auto when = normalizeTiming(timing);
  // Without a timing the comparison with BEFORE is false, so the AFTER list is searched.
  const auto& signal = when == EventTiming::BEFORE ? it->second.before : it->second.after;
  auto pos = std::find(signal.begin(), signal.end(), observer);
  // Returns the observer's index, or -1 for an unknown key or an observer not in the list.
  return pos == signal.end() ? -1 : static_cast<int>(pos - signal.begin());
}

// Creates the EventService singleton no later than the first Event.
Event::Event(std::string key) : key_(std::move(key)) { EventService::getInstance(); }

void Event::subscribe(const Observer& observer, TimingArg timing, int index) const {
  EventService::getInstance().subscribe(key_, observer, std::move(timing), index);
}

void Event::unsubscribe(const Observer& observer, TimingArg timing) const {
  EventService::getInstance().unsubscribe(key_, observer, std::move(timing));
}

// Passes no explicit timing, so a "timing" entry in kwargs, or its absence, decides which lists
// run.
void Event::trigger(Kwargs kwargs) const { EventService::getInstance().trigger(key_, std::move(kwargs)); }

const Event& TVXEvent::cliArgumentsCommandsRegister() {
  static const Event event("/cli/arguments/commands/create");
  return event;
}

const Event& TVXEvent::cliArgumentsShareOptionsRegister() {
  static const Event event("/cli/arguments/share/options/create");
  return event;
}

const Event& TVXEvent::cliArgumentsStore() {
  static const Event event("/cli/arguments/get");
  return event;
}

void TVXEvent::registerAll() {
  auto& service = EventService::getInstance();
  // registerEvent ignores keys that are already registered. Each setupKernel call repeats this and
  // keeps existing subscribers.
  for (const Event* event :
       {&cliArgumentsCommandsRegister(), &cliArgumentsShareOptionsRegister(), &cliArgumentsStore()})
    service.registerEvent(event->key());
}

// ---------------------------------------------------------------------------
// Hookable callables
// ---------------------------------------------------------------------------
std::any HookedFunction::operator()(const HookArgs& args, Kwargs kwargs) const {
  // A layer without bak is the plain function; it is called directly and fires no event.
  if (!bak) return fn(args, kwargs);

  // One context is shared by the BEFORE and AFTER triggers, so observers can read the arguments,
  // change "kwargs" or set "return". Named positional arguments and then keyword arguments are
  // also copied under their own names, so a keyword overwrites a positional of the same name.
  auto context = std::make_shared<Kwargs>();
  (*context)["args"] = args;
  (*context)["kwargs"] = kwargs;
  (*context)["event"] = event;
  for (std::size_t i = 0; i < args.size() && i < parameterNames.size(); ++i) (*context)[parameterNames[i]] = args[i];
  for (const auto& [name, value] : kwargs) (*context)[name] = value;

  std::any sender;
  // For a method the first argument is the object, and it is passed to observers as the sender.
  if (isMethod && !args.empty()) sender = args.front();

  auto& service = EventService::getInstance();
  service.trigger(event, Kwargs{{"sender", sender}, {"context", HookContext(context)}}, EventTiming::BEFORE);
  // A BEFORE observer that sets "return" replaces the call, and the wrapped callable is skipped.
  // Otherwise the callable receives "kwargs" as observers left it, or empty kwargs if they
  // replaced it with something that is not Kwargs. Positional arguments always pass unchanged.
  if (!context->count("return")) {
    Kwargs callKwargs;
    if (auto* changed = std::any_cast<Kwargs>(&(*context)["kwargs"])) callKwargs = *changed;
    (*context)["return"] = (*bak)(args, std::move(callKwargs));
  }
  service.trigger(event, Kwargs{{"sender", sender}, {"context", HookContext(context)}}, EventTiming::AFTER);
  // AFTER observers may still overwrite "return" before it is handed back.
  return (*context)["return"];
}

HookSlot::HookSlot(std::string name, HookCallable fn, std::vector<std::string> parameterNames, bool isMethod) {
  // A slot starts with an unwrapped function: it has no bak and no event.
  auto innermost = std::make_shared<HookedFunction>();
  innermost->name = std::move(name);
  innermost->parameterNames = std::move(parameterNames);
  innermost->isMethod = isMethod;
  innermost->fn = std::move(fn);
  current_ = std::move(innermost);
}

// The caller gets a shared pointer, so a call in progress keeps its chain alive while another
// thread installs a new one.
HookedPtr HookSlot::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void HookSlot::install(HookedPtr fn) {
  std::lock_guard lock(mutex_);
  current_ = std::move(fn);
}

// Wraps the current callable in a new outermost layer for key. events lists keys innermost first.
// A chain attached to a and then b fires b BEFORE, a BEFORE, the function, a AFTER, b AFTER.
HookedPtr attach(const std::string& key, HookSlot& slot) {
  if (!EventService::getInstance().isRegistered(key))
    throw std::out_of_range("Event '" + key + "' is not registered yet!");
  auto target = slot.current();
  auto wrapper = std::make_shared<HookedFunction>();
  wrapper->name = target->name;
  wrapper->parameterNames = target->parameterNames;
  wrapper->isMethod = target->isMethod;
  wrapper->event = key;
  wrapper->bak = target;
  wrapper->events = target->events;
  wrapper->events.push_back(key);
  slot.install(wrapper);
  return wrapper;
}

HookedPtr detach(const std::string& key, HookSlot& slot) {
  auto hooked = slot.current();
  // Only a wrapped slot can be detached; a plain function throws invalid_argument.
  if (!hooked->bak) throw std::invalid_argument("'" + hooked->name + "' is not an attached function.");
  if (std::find(hooked->events.begin(), hooked->events.end(), key) == hooked->events.end())
    throw std::runtime_error("Event '" + key + "' is not attached to '" + hooked->name + "'.");

  // The walk goes from outermost to innermost and keeps every key except this one, so duplicate
  // layers for key all go. With layers a, b, c (c outermost), detaching b keeps {c, a}, and the
  // reattachment below adds a and then c, which preserves their order.
  std::vector<std::string> keep;  // outermost first
  HookedPtr innermost = hooked;
  while (innermost->bak) {
    if (innermost->event != key) keep.push_back(innermost->event);
    innermost = innermost->bak;
  }
  // With no wrapper left the slot gets its plain callable back, so calls stop firing the event.
  slot.install(innermost);
  for (auto it = keep.rbegin(); it != keep.rend(); ++it) attach(*it, slot);
  return slot.current();
}

// Follows bak down to the innermost plain function; null stays null.
HookedPtr original(const HookedPtr& fn) {
  HookedPtr current = fn;
  while (current && current->bak) current = current->bak;
  return current;
}

// ---------------------------------------------------------------------------
// Secrets
// ---------------------------------------------------------------------------
std::optional<std::string> getSecret(const std::string& name, const std::string& fileName) {
  // The environment wins. envValue treats an empty variable as unset, so the lookup falls through
  // to the file.
  if (auto value = envValue(name.c_str())) return value;

  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path file = fs::current_path(ec) / fileName;
  // When the working directory cannot be read or lacks the file, the executable's folder is tried.
  // Without a known executable path there is no secret.
  if (ec || !fs::exists(file, ec)) {
    const fs::path exe = executablePath();
    if (exe.empty()) return std::nullopt;
    file = exe.parent_path() / fileName;
    if (!fs::exists(file, ec)) return std::nullopt;
  }

  nlohmann::json secrets;
  try {
    // The read is capped at MAX_SECRET_FILE_BYTES before parsing.
    secrets = parseSecretFile(readWholeFile(file, MAX_SECRET_FILE_BYTES));
  } catch (const std::exception& e) {
    // A broken secret file must not stop the program before it can report anything.
    getLogger("Kernel")->warning("Ignoring " + file.string() + ": " + e.what());
    return std::nullopt;
  }
  return secretNamed(secrets, name);
}

// ---------------------------------------------------------------------------
// Loggers
// ---------------------------------------------------------------------------
namespace {

// This mutex, the observer and its threshold form one state shared by every Logger; each Logger
// reads them only under this mutex.
std::mutex& observerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(const LogRecord&)>& logObserver() {
  static std::function<void(const LogRecord&)> observer;
  return observer;
}

LogLevel& lowestObserved() {
  // Until setLogObserver is called, only WARNING and above pass, and with no observer set they
  // reach only Sentry.
  static LogLevel level = LogLevel::WARNING;
  return level;
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle allocates with malloc, hence free. On failure the mangled name is returned
  // unchanged.
  std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                                       &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// Python's logging "asctime": local time with milliseconds after a comma.
std::string asctime() {
  const auto now = std::chrono::system_clock::now();
  const auto seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::ostringstream out;
  // Milliseconds are padded to three digits, so 7 ms prints as ",007".
  out << std::put_time(&local, "%Y-%m-%d %H:%M:%S") << ',' << std::setw(3) << std::setfill('0') << millis;
  return out.str();
}

}  // namespace

// An empty version is recorded as "unknown".
Logger::Logger(std::string name, std::string version)
    : name_(std::move(name)), version_(version.empty() ? "unknown" : std::move(version)) {}

void Logger::debug(const std::string& message) const { log(LogLevel::DEBUG, message); }
void Logger::info(const std::string& message) const { log(LogLevel::INFO, message); }
void Logger::warning(const std::string& message) const { log(LogLevel::WARNING, message); }
void Logger::error(const std::string& message, const std::exception* e) const { log(LogLevel::ERROR, message, e); }

void Logger::log(LogLevel level, const std::string& message, const std::exception* e) const {
  // A DEBUG or INFO message with no observer, or below the observer's threshold, returns before
  // any record is built. WARNING and above are always built because they also go to Sentry.
  if (level < LogLevel::WARNING) {
    std::lock_guard lock(observerMutex());
    if (!logObserver() || level < lowestObserved()) return;
  }
  try {
    LogRecord record;
    record.logger = name_;
    record.level = level;
    record.rawMessage = message;
    record.message = asctime() + " version[" + version_ + "] : " + message;
    if (e != nullptr) {
      record.exceptionType = demangle(typeid(*e).name());
      record.exceptionText = e->what();
    }
    {
      // Checked again, because the observer may have changed since the first check. The observer
      // runs under this non-recursive mutex, so it must not log through a Logger or call
      // setLogObserver.
      std::lock_guard lock(observerMutex());
      if (logObserver() && level >= lowestObserved()) logObserver()(record);
    }
    // Sentry receives every WARNING and ERROR record, whether or not an observer is set.
    if (level >= LogLevel::WARNING) sentry::captureRecord(record);
  } catch (...) {
    // Logging never fails the caller.
  }
}

LoggerPtr getLogger(const std::string& name, const std::string& version) {
  // Each call makes a new Logger, which holds only a name and a version; all output state is
  // shared.
  return std::make_shared<const Logger>(name, version);
}

// Replaces the observer and its threshold together under the lock; an empty function turns
// observation off.
void setLogObserver(std::function<void(const LogRecord&)> observer, LogLevel lowest) {
  std::lock_guard lock(observerMutex());
  logObserver() = std::move(observer);
  lowestObserved() = lowest;
}

// registerAll runs on every call. Sentry setup runs once per process, and only when a SENTRY_DSN
// secret is found.
void setupKernel() {
  TVXEvent::registerAll();
  static std::once_flag dsnOnce;
  std::call_once(dsnOnce, [] {
    try {
      if (auto dsn = getSecret("SENTRY_DSN")) sentry::initialize(*dsn, PUBLIC_VERSION);
    } catch (const std::exception& e) {
      // Without a working reporter the program still runs; the loggers stay silent.
      getLogger("Kernel")->warning(std::string("Error reporting disabled: ") + e.what());
    }
  });
}

// ---------------------------------------------------------------------------
// Dotted names
// ---------------------------------------------------------------------------
std::any classForName(const std::string& dottedName) {
  // Resolves three forms. "addons" gives a pointer to what enabledAddons returns. "addons.X" gives
  // registered addon X. "addons.X.Y" gives object Y of addon X. Any other top-level name, or a
  // deeper name such as "addons.X.Y.Z", throws runtime_error.
  const auto dot = dottedName.rfind('.');
  if (dot == std::string::npos) {
    if (dottedName == "addons") return std::any(&enabledAddons());
    throw std::runtime_error("No module named '" + dottedName + "'");
  }
  const std::string module = dottedName.substr(0, dot);
  const std::string object = dottedName.substr(dot + 1);

  if (module == "addons") {
    if (const auto* addon = findRegisteredAddon(object)) return std::any(addon);
    throw std::runtime_error("No module named '" + dottedName + "'");
  }
  const std::string prefix = "addons.";
  // The module must be "addons." followed by one name with no further dot.
  if (module.rfind(prefix, 0) != 0 || module.find('.', prefix.size()) != std::string::npos)
    throw std::runtime_error("No module named '" + module + "'");
  const auto* addon = findRegisteredAddon(module.substr(prefix.size()));
  if (addon == nullptr) throw std::runtime_error("No module named '" + module + "'");
  auto it = addon->objects.find(object);
  if (it == addon->objects.end()) throw std::runtime_error("Unable to import '" + dottedName + "'.");
  return it->second;
}

}  // namespace tvx
