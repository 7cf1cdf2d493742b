/*
 * Exercises the kernel's shared services: the Singleton base, the EventService registry with its
 * before and after signals, hooked callables that fire events around a call, secret lookup, addon
 * name resolution and the loggers. EventService and the singletons live for the whole process.
 * Each fixture therefore resets them in SetUp and TearDown, and the event fixtures finish by
 * registering the program's own events again for the tests that follow. Hook tests rely on the
 * event service: attach wraps a HookSlot's current callable so that calling the slot triggers the
 * key before and after the wrapped call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "KernelTestSupport.h"
#include "core/Addons.h"
#include "core/InputLimits.h"
#include "core/Kernel.h"
#include "core/Sentry.h"
#include "core/Settings.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Files.h"

namespace tvx {
namespace {

using ::testing::ElementsAre;
using tvx::test::LogCapture;
using tvx::test::ScopedCwd;
using tvx::test::ScopedEnv;
using tvx::test::TempDir;
using tvx::test::writeFile;

// ---------------------------------------------------------------------------
// Singleton
// ---------------------------------------------------------------------------
std::atomic<int> initializeCalls{0};

// A test singleton whose initialize records how often it ran and with which arguments, so the
// tests can see which construct call's arguments won.
class Counter : public Singleton<Counter> {
  // The friend declaration lets the base reach the protected constructor, so no other code can
  // create a second instance.
  friend class Singleton<Counter>;

 public:
  int value = 0;
  std::string label;
  void initialize(int v = 7, std::string l = "default") {
    // The counter is a global atomic because construct may run on several threads at once.
    ++initializeCalls;
    value = v;
    label = std::move(l);
  }

 protected:
  Counter() = default;
};

// A second type on the same base shows that each Singleton<T> keeps its own instance.
class OtherCounter : public Singleton<OtherCounter> {
  friend class Singleton<OtherCounter>;

 protected:
  OtherCounter() = default;
};

class SingletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Instances outlive a test, so each test starts with none and leaves none behind.
    Counter::destroyInstanceForTesting();
    initializeCalls = 0;
  }
  void TearDown() override { Counter::destroyInstanceForTesting(); }
};

TEST_F(SingletonTest, SecondConstructionIgnoresItsArguments) {
  Counter& first = Counter::construct(1, "one");
  // Only the first construct calls initialize; the second returns the same object and drops 2 and
  // "two".
  Counter& second = Counter::construct(2, "two");
  EXPECT_EQ(&first, &second);
  EXPECT_EQ(second.value, 1);
  EXPECT_EQ(second.label, "one");
  EXPECT_TRUE(second.isInitialized());
  EXPECT_EQ(initializeCalls, 1);
  EXPECT_EQ(&Counter::getInstance(), &first);
}

TEST_F(SingletonTest, GetInstanceInitializesWithDefaults) {
  EXPECT_FALSE(Counter::hasInstance());
  // getInstance without an earlier construct calls initialize with its defaults, 7 and "default".
  EXPECT_EQ(Counter::getInstance().value, 7);
  EXPECT_EQ(Counter::getInstance().label, "default");
  EXPECT_NE(static_cast<void*>(&Counter::getInstance()), static_cast<void*>(&OtherCounter::getInstance()));
}

TEST_F(SingletonTest, ConcurrentFirstUseCreatesOneInstance) {
  std::vector<Counter*> seen(8);
  {
    // The jthreads join when this vector leaves the block, so every pointer is written before the
    // checks below.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
      threads.emplace_back([&seen, i] { seen[i] = &Counter::construct(static_cast<int>(i)); });
  }
  for (auto* instance : seen) EXPECT_EQ(instance, seen.front());
  // Eight racing constructs still run initialize exactly once.
  EXPECT_EQ(initializeCalls, 1);
}

// ---------------------------------------------------------------------------
// EventService
// ---------------------------------------------------------------------------
class EventServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test event "e" is registered fresh, with empty signals, for every test.
    service().reset();
    ASSERT_TRUE(service().registerEvent("e"));
  }
  void TearDown() override {
    // reset also drops the program's events, so registerAll puts them back for later tests.
    service().reset();
    TVXEvent::registerAll();
  }
  static EventService& service() { return EventService::getInstance(); }

  // An observer that appends its tag to the shared trace.
  Observer tagged(const std::string& tag) {
    // Each call builds a new observer; tests keep the returned value wherever they must find or
    // unsubscribe it later.
    return makeObserver([this, tag](Kwargs&) { trace.push_back(tag); });
  }
  std::vector<std::string> trace;
};

TEST_F(EventServiceTest, RegisterAndUnregister) {
  // Registering a key twice returns false, and unregistering an unknown key returns false without
  // throwing.
  EXPECT_FALSE(service().registerEvent("e"));
  EXPECT_TRUE(service().isRegistered("e"));
  EXPECT_FALSE(service().unregister("unknown"));

  auto observer = tagged("a");
  service().subscribe("e", observer);
  EXPECT_TRUE(service().unregister("e"));
  EXPECT_FALSE(service().isRegistered("e"));
  // Registering again starts with empty signals.
  EXPECT_TRUE(service().registerEvent("e"));
  // Unregistering discards the signals, so the old observer is gone (-1) once "e" is registered
  // again.
  EXPECT_EQ(service().find("e", observer), -1);
}

TEST_F(EventServiceTest, TimingNormalisation) {
  struct Case {
    TimingArg given;
    std::optional<EventTiming> expected;
  };
  // An absent timing stays absent, and names match regardless of case, whether given as a C string
  // or a std::string.
  const std::vector<Case> cases{
      {std::monostate{}, std::nullopt},
      {EventTiming::BEFORE, EventTiming::BEFORE},
      {EventTiming::AFTER, EventTiming::AFTER},
      {"before", EventTiming::BEFORE},
      {"After", EventTiming::AFTER},
      {std::string("BEFORE"), EventTiming::BEFORE},
      {std::string("aFtEr"), EventTiming::AFTER},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeTiming(c.given), c.expected);

  // Near misses and the empty string are refused, with the offending value quoted in the message.
  for (const char* bad : {"during", "", "befor"}) {
    try {
      normalizeTiming(bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), "Invalid timing value: '" + std::string(bad) + "'. Must be 'BEFORE' or 'AFTER'.");
    }
  }
  EXPECT_EQ(toString(EventTiming::BEFORE), "BEFORE");
  EXPECT_EQ(toString(EventTiming::AFTER), "AFTER");
}

TEST_F(EventServiceTest, SubscribeIndexRules) {
  struct Case {
    int index;
    std::vector<std::string> expected;
  };
  // With a, b and c already subscribed, 0 to 3 insert at that position and larger values append.
  // -1 also appends, while -2 and -3 count back so that x lands at 1 and 0, and -10 stops at the
  // front.
  const std::vector<Case> cases{
      {-1, {"a", "b", "c", "x"}}, {0, {"x", "a", "b", "c"}},  {1, {"a", "x", "b", "c"}},  {3, {"a", "b", "c", "x"}},
      {10, {"a", "b", "c", "x"}}, {-2, {"a", "x", "b", "c"}}, {-3, {"x", "a", "b", "c"}}, {-10, {"x", "a", "b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("index " + std::to_string(c.index));
    service().reset();
    service().registerEvent("e");
    trace.clear();
    for (const char* tag : {"a", "b", "c"}) service().subscribe("e", tagged(tag));
    auto x = tagged("x");
    service().subscribe("e", x, EventTiming::AFTER, c.index);
    service().trigger("e");
    EXPECT_EQ(trace, c.expected);
    // x's position in the expected order is what find must report, for example 1 for index -2.
    const auto expectedPos = std::find(c.expected.begin(), c.expected.end(), "x") - c.expected.begin();
    EXPECT_EQ(service().find("e", x), expectedPos);
  }
}

TEST_F(EventServiceTest, SubscribeKeepsOneEntryPerSignal) {
  auto a = tagged("a");
  auto b = tagged("b");
  service().subscribe("e", a);
  service().subscribe("e", b);
  // a is already in the after-signal, so index 0 neither moves nor duplicates it and b stays at 1.
  service().subscribe("e", a, "after", 0);  // already there: no move
  EXPECT_EQ(service().find("e", a), 0);
  EXPECT_EQ(service().find("e", b), 1);

  service().subscribe("e", a, "before");
  // Before and after are separate lists: a can sit in both, but subscribing it to before twice
  // still leaves one entry there.
  service().subscribe("e", a, EventTiming::BEFORE);
  EXPECT_EQ(service().find("e", a, EventTiming::BEFORE), 0);
  service().trigger("e");
  // With no timing, trigger runs the before-signal first: a there, then a and b in the
  // after-signal.
  EXPECT_EQ(trace, (std::vector<std::string>{"a", "a", "b"}));
}

TEST_F(EventServiceTest, SubscribeErrors) {
  try {
    // Subscribing to an unregistered key throws out_of_range instead of creating the key.
    service().subscribe("missing", tagged("a"));
    ADD_FAILURE() << "subscribed to an unregistered key";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "You must register event 'missing' first.");
  }
  try {
    // subscribe needs a definite timing, so the absent timing that trigger and find accept is
    // refused here.
    service().subscribe("e", tagged("a"), std::monostate{});
    ADD_FAILURE() << "subscribed without a timing";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
  }
  EXPECT_THROW(service().subscribe("e", tagged("a"), "during"), std::invalid_argument);
}

TEST_F(EventServiceTest, FindAndUnsubscribe) {
  auto a = tagged("a");
  EXPECT_EQ(service().find("e", a), -1);
  EXPECT_EQ(service().find("unregistered", a), -1);

  service().subscribe("e", a, EventTiming::BEFORE);
  service().subscribe("e", a, EventTiming::AFTER);
  EXPECT_EQ(service().find("e", a, std::monostate{}), 0);  // absent timing searches the after-signal

  service().unsubscribe("e", a, "before");
  EXPECT_EQ(service().find("e", a, EventTiming::BEFORE), -1);
  EXPECT_EQ(service().find("e", a, EventTiming::AFTER), 0);

  service().subscribe("e", a, EventTiming::BEFORE);
  service().unsubscribe("e", a);  // both signals
  EXPECT_EQ(service().find("e", a, EventTiming::BEFORE), -1);
  EXPECT_EQ(service().find("e", a, EventTiming::AFTER), -1);

  // Removing an observer that is not there, or from an unregistered key, does nothing.
  EXPECT_NO_THROW(service().unsubscribe("e", a));
  EXPECT_NO_THROW(service().unsubscribe("unregistered", a));
}

TEST_F(EventServiceTest, TriggerRunsSignalsByTiming) {
  // Within each timing, observers run in subscription order: before1 before before2, after1 before
  // after2.
  service().subscribe("e", tagged("after1"));
  service().subscribe("e", tagged("before1"), EventTiming::BEFORE);
  service().subscribe("e", tagged("after2"));
  service().subscribe("e", tagged("before2"), EventTiming::BEFORE);

  struct Case {
    std::string name;
    Kwargs kwargs;
    TimingArg timing;
    std::vector<std::string> expected;
  };
  // With no timing argument, a "timing" keyword in kwargs picks the signal; an explicit argument
  // overrides the keyword.
  const std::vector<Case> cases{
      {"absent", {}, std::monostate{}, {"before1", "before2", "after1", "after2"}},
      {"after", {}, EventTiming::AFTER, {"after1", "after2"}},
      {"before text", {}, "before", {"before1", "before2"}},
      {"timing keyword", {{"timing", std::string("AFTER")}}, std::monostate{}, {"after1", "after2"}},
      {"timing keyword member", {{"timing", EventTiming::BEFORE}}, std::monostate{}, {"before1", "before2"}},
      {"argument wins over keyword", {{"timing", EventTiming::BEFORE}}, EventTiming::AFTER, {"after1", "after2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    trace.clear();
    service().trigger("e", c.kwargs, c.timing);
    EXPECT_EQ(trace, c.expected);
  }
  trace.clear();
  // Triggering an unregistered key does nothing and does not throw.
  EXPECT_NO_THROW(service().trigger("unregistered", {}));
  EXPECT_TRUE(trace.empty());
  // A "timing" keyword holding unknown text or a non-timing type throws instead of being ignored.
  EXPECT_THROW(service().trigger("e", {{"timing", std::string("later")}}), std::invalid_argument);
  EXPECT_THROW(service().trigger("e", {{"timing", 3}}), std::invalid_argument);
}

TEST_F(EventServiceTest, SubscribersShareKeywordArgumentsWithoutTiming) {
  std::vector<std::string> seenKeys;
  auto first = makeObserver([](Kwargs& kwargs) { kwargs["exitCode"] = 3; });
  auto second = makeObserver([&](Kwargs& kwargs) {
    for (const auto& [key, value] : kwargs) seenKeys.push_back(key);
  });
  service().subscribe("e", first);
  service().subscribe("e", second);
  // All subscribers share one kwargs map, so second sees the exitCode that first added; trigger
  // takes out the timing keyword, so no subscriber receives it.
  service().trigger("e", {{"args", 1}, {"timing", std::string("after")}});
  EXPECT_THAT(seenKeys, ElementsAre("args", "exitCode"));
}

TEST_F(EventServiceTest, SubscriberErrorEndsTheTrigger) {
  service().subscribe("e", makeObserver([](Kwargs&) { throw std::runtime_error("stop"); }));
  service().subscribe("e", tagged("later"));
  // The exception escapes trigger, and subscribers after the one that threw never run.
  EXPECT_THROW(service().trigger("e"), std::runtime_error);
  EXPECT_TRUE(trace.empty());
}

TEST_F(EventServiceTest, EventObjectsUseTheirKey) {
  // Event holds a key, and its subscribe, trigger and unsubscribe act on the shared service under
  // "e".
  Event event("e");
  auto a = tagged("a");
  event.subscribe(a, "before", 0);
  EXPECT_EQ(service().find("e", a, EventTiming::BEFORE), 0);
  event.trigger();
  EXPECT_EQ(trace, std::vector<std::string>{"a"});
  event.unsubscribe(a);
  EXPECT_EQ(service().find("e", a, EventTiming::BEFORE), -1);
}

TEST(TVXEventTest, KernelSetupRegistersTheProgramEvents) {
  EventService::getInstance().reset();
  // setupKernel registers the program's events under the keys the accessors return.
  setupKernel();
  EXPECT_EQ(TVXEvent::cliArgumentsCommandsRegister().key(), "/cli/arguments/commands/create");
  EXPECT_EQ(TVXEvent::cliArgumentsShareOptionsRegister().key(), "/cli/arguments/share/options/create");
  EXPECT_EQ(TVXEvent::cliArgumentsStore().key(), "/cli/arguments/get");
  for (const char* key :
       {"/cli/arguments/commands/create", "/cli/arguments/share/options/create", "/cli/arguments/get"})
    EXPECT_TRUE(EventService::getInstance().isRegistered(key)) << key;
  // A second run leaves them registered and does not throw on the duplicates.
  setupKernel();  // idempotent
  EXPECT_TRUE(EventService::getInstance().isRegistered("/cli/arguments/get"));
}

// ---------------------------------------------------------------------------
// Hooked callables
// ---------------------------------------------------------------------------
class HookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().reset();
    // Two keys let the nesting tests stack one wrapper on another.
    service().registerEvent("k1");
    service().registerEvent("k2");
  }
  void TearDown() override {
    service().reset();
    TVXEvent::registerAll();
  }
  static EventService& service() { return EventService::getInstance(); }

  // add(a, b, scale=1): counts its calls.
  HookSlot makeAdd() {
    // The names a and b let the wrapper put the positional arguments into the context under those
    // names; scale arrives only as a keyword and defaults to 1.
    return HookSlot("add",
                    [this](const HookArgs& args, Kwargs& kwargs) -> std::any {
                      ++calls;
                      int scale = kwargs.count("scale") ? std::any_cast<int>(kwargs.at("scale")) : 1;
                      return (std::any_cast<int>(args.at(0)) + std::any_cast<int>(args.at(1))) * scale;
                    },
                    {"a", "b"});
  }
  int calls = 0;
};

TEST_F(HookTest, WrapperFiresBeforeAndAfterWithContext) {
  auto slot = makeAdd();
  std::vector<std::string> seen;
  service().subscribe("k1", makeObserver([&](Kwargs& kw) {
                        auto ctx = std::any_cast<HookContext>(kw.at("context"));
                        EXPECT_FALSE(kw.at("sender").has_value());
                        EXPECT_EQ(std::any_cast<std::string>(ctx->at("event")), "k1");
                        EXPECT_EQ(std::any_cast<int>(ctx->at("a")), 2);
                        EXPECT_EQ(std::any_cast<int>(ctx->at("b")), 3);
                        EXPECT_EQ(std::any_cast<int>(ctx->at("scale")), 10);
                        EXPECT_EQ(std::any_cast<HookArgs>(ctx->at("args")).size(), 2U);
                        // Before the call the context has no "return" entry; the after-subscriber
                        // then sees (2 + 3) * 10 = 50.
                        EXPECT_FALSE(ctx->count("return"));
                        seen.push_back("before");
                      }),
                      EventTiming::BEFORE);
  service().subscribe("k1", makeObserver([&](Kwargs& kw) {
                        auto ctx = std::any_cast<HookContext>(kw.at("context"));
                        EXPECT_EQ(std::any_cast<int>(ctx->at("return")), 50);
                        seen.push_back("after");
                      }));
  // attach installs the wrapper as the slot's current callable, so calling the slot now fires k1
  // around add.
  auto wrapper = attach("k1", slot);
  EXPECT_EQ(wrapper->event, "k1");
  EXPECT_EQ(wrapper->name, "add");
  EXPECT_EQ(slot.current(), wrapper);
  EXPECT_EQ(std::any_cast<int>(slot({2, 3}, {{"scale", 10}})), 50);
  EXPECT_THAT(seen, ElementsAre("before", "after"));
  EXPECT_EQ(calls, 1);
}

TEST_F(HookTest, ReturnEntrySkipsTheCall) {
  auto slot = makeAdd();
  attach("k1", slot);
  // A before-subscriber that sets "return" makes the wrapper skip the wrapped call. The
  // after-subscriber then sees 100 and adds 1, and calls stays 0.
  service().subscribe("k1",
                      makeObserver([](Kwargs& kw) { (*std::any_cast<HookContext>(kw.at("context")))["return"] = 100; }),
                      EventTiming::BEFORE);
  service().subscribe("k1", makeObserver([](Kwargs& kw) {
                        auto ctx = std::any_cast<HookContext>(kw.at("context"));
                        ctx->at("return") = std::any_cast<int>(ctx->at("return")) + 1;
                      }));
  EXPECT_EQ(std::any_cast<int>(slot({1, 1})), 101);
  EXPECT_EQ(calls, 0);
}

TEST_F(HookTest, BeforeSubscriberChangesKeywordArgumentsOfTheCall) {
  auto slot = makeAdd();
  attach("k1", slot);
  service().subscribe("k1", makeObserver([](Kwargs& kw) {
                        auto ctx = std::any_cast<HookContext>(kw.at("context"));
                        // The kwargs in the context are the ones the call receives, so scale 3
                        // gives (1 + 2) * 3 = 9.
                        std::any_cast<Kwargs&>(ctx->at("kwargs"))["scale"] = 3;
                      }),
                      EventTiming::BEFORE);
  EXPECT_EQ(std::any_cast<int>(slot({1, 2})), 9);
}

TEST_F(HookTest, MethodSenderIsTheFirstArgument) {
  // The final true marks a method: the first positional argument is passed as sender, where the
  // plain function in the first hook test got an empty sender.
  HookSlot slot(
      "Box.get", [](const HookArgs& args, Kwargs&) -> std::any { return args.at(0); }, {}, true);
  attach("k1", slot);
  std::any sender;
  service().subscribe("k1", makeObserver([&](Kwargs& kw) { sender = kw.at("sender"); }), EventTiming::BEFORE);
  slot({std::string("box")});
  EXPECT_EQ(std::any_cast<std::string>(sender), "box");
}

TEST_F(HookTest, NestedWrappersAndDetach) {
  auto slot = makeAdd();
  const auto innermost = slot.current();
  attach("k1", slot);
  // Attaching k2 wraps the k1 wrapper, so a call fires k2, then enters the k1 wrapper, which fires
  // k1 and then add; events lists the keys inner first.
  auto outer = attach("k2", slot);
  EXPECT_THAT(outer->events, ElementsAre("k1", "k2"));
  // original follows the bak links down to the plain callable, and returns a plain callable
  // unchanged.
  EXPECT_EQ(original(outer), innermost);
  EXPECT_EQ(original(outer->bak), innermost);
  EXPECT_EQ(original(innermost), innermost);

  std::vector<std::string> fired;
  for (const char* key : {"k1", "k2"})
    service().subscribe(key, makeObserver([&fired, key](Kwargs&) { fired.push_back(key); }), EventTiming::BEFORE);
  slot({1, 2});
  EXPECT_THAT(fired, ElementsAre("k2", "k1"));

  // detach rebuilds the chain without k1, leaving one k2 wrapper directly over the plain callable,
  // and installs it in the slot.
  auto rebuilt = detach("k1", slot);
  EXPECT_EQ(rebuilt->event, "k2");
  EXPECT_EQ(rebuilt->bak, innermost);
  EXPECT_THAT(rebuilt->events, ElementsAre("k2"));
  EXPECT_EQ(slot.current(), rebuilt);
  fired.clear();
  EXPECT_EQ(std::any_cast<int>(slot({1, 2})), 3);
  EXPECT_THAT(fired, ElementsAre("k2"));

  // Removing the last key hands the plain callable back to the slot.
  EXPECT_EQ(detach("k2", slot), innermost);
  EXPECT_EQ(slot.current(), innermost);
  fired.clear();
  slot({1, 2});
  EXPECT_TRUE(fired.empty());
}

TEST_F(HookTest, DetachDropsEveryWrapperOfTheKey) {
  auto slot = makeAdd();
  attach("k1", slot);
  attach("k2", slot);
  // k1 appears twice in the chain; detach removes both, leaving one k2 wrapper whose bak is the
  // plain callable.
  attach("k1", slot);
  auto rebuilt = detach("k1", slot);
  EXPECT_THAT(rebuilt->events, ElementsAre("k2"));
  EXPECT_EQ(rebuilt->bak, original(rebuilt));
}

TEST_F(HookTest, Errors) {
  auto slot = makeAdd();
  // attach needs a registered key (out_of_range); detach needs a wrapped slot (invalid_argument)
  // and a key that is in its chain (runtime_error).
  try {
    attach("unknown", slot);
    ADD_FAILURE();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Event 'unknown' is not registered yet!");
  }
  try {
    detach("k1", slot);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "'add' is not an attached function.");
  }
  attach("k1", slot);
  try {
    detach("k2", slot);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Event 'k2' is not attached to 'add'.");
  }
}

// ---------------------------------------------------------------------------
// getSecret
// ---------------------------------------------------------------------------
TEST(GetSecretTest, LookupOrder) {
  // A file name of our own keeps parallel tests (and a real .secret) out of the way.
  const std::string fileName = ".secret-kernel-test-" + std::to_string(::getpid());
  const std::string name = "TVX_KERNEL_TEST_SECRET";
  // The program directory lies outside the temporary tree, so the test removes that file itself
  // before each case and at the end.
  const auto programFile = executablePath().parent_path() / fileName;
  TempDir cwd;
  ScopedCwd inCwd(cwd.path());
  ScopedEnv env;

  struct Case {
    std::string label;
    std::optional<std::string> env;
    std::optional<std::string> cwdFile;
    std::optional<std::string> programFile;
    std::optional<std::string> expected;
  };
  // Both files use the variable's name as their key. The two last cases must give nullopt without
  // ending the process: one nests arrays a million deep, the other exceeds MAX_SECRET_FILE_BYTES
  // through its JSON wrapper alone.
  const std::string cwdJson = R"({"TVX_KERNEL_TEST_SECRET": "from-cwd"})";
  const std::string programJson = R"({"TVX_KERNEL_TEST_SECRET": "from-program"})";
  // Order: a non-empty environment variable, then the file in the working directory, then the file
  // beside the executable. A working-directory file that exists settles the answer even if it
  // lacks the name or is not a JSON object holding a string, so the program file is not tried.
  const std::vector<Case> cases{
      {"environment first", "from-env", cwdJson, programJson, "from-env"},
      {"empty environment falls through", "", cwdJson, programJson, "from-cwd"},
      {"program directory", std::nullopt, std::nullopt, programJson, "from-program"},
      {"working directory file wins even without the member", std::nullopt, R"({"OTHER": "x"})", programJson,
       std::nullopt},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"not JSON", std::nullopt, "not json", programJson, std::nullopt},
      {"not an object", std::nullopt, "[1, 2]", std::nullopt, std::nullopt},
      {"not text", std::nullopt, R"({"TVX_KERNEL_TEST_SECRET": 5})", std::nullopt, std::nullopt},
      // Read in full and copied recursively by the library: either would once end the process.
      {"nested a million levels", std::nullopt,
       R"({"TVX_KERNEL_TEST_SECRET": "deep", "x": )" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
       std::nullopt, std::nullopt},
      {"longer than a secret file is", std::nullopt,
       R"({"TVX_KERNEL_TEST_SECRET": "long", "x": ")" + std::string(MAX_SECRET_FILE_BYTES, 'x') + "\"}", std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.env)
      env.set(name, *c.env);
    else
      env.unset(name);
    // Both files are removed first so one case's file cannot answer the next.
    std::filesystem::remove(cwd / fileName);
    std::filesystem::remove(programFile);
    if (c.cwdFile) writeFile(cwd / fileName, *c.cwdFile);
    if (c.programFile) writeFile(programFile, *c.programFile);
    EXPECT_EQ(getSecret(name, fileName), c.expected);
  }
  std::filesystem::remove(programFile);
}

// ---------------------------------------------------------------------------
// classForName
// ---------------------------------------------------------------------------
TEST(ClassForNameTest, ResolvesRegisteredAddonObjects) {
  // The addon registry is global, so it is cleared before and after the test.
  clearAddonRegistryForTesting();
  registerAddon({"Fake", {{"answer", 42}}, nullptr});

  // "addons.<name>.<member>" yields the member's value, and "addons.<name>" yields a pointer to
  // the descriptor itself.
  EXPECT_EQ(std::any_cast<int>(classForName("addons.Fake.answer")), 42);
  EXPECT_EQ(std::any_cast<const AddonDescriptor*>(classForName("addons.Fake"))->name, "Fake");
  try {
    classForName("addons.Fake.missing");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to import 'addons.Fake.missing'.");
  }
  // An unknown addon, a prefix other than "addons" and a bare word all throw runtime_error.
  for (const char* missingComponent : {"addons.Absent.createFeatureManager", "other.Fake.answer", "nothing"})
    EXPECT_THROW(classForName(missingComponent), std::runtime_error) << missingComponent;
  clearAddonRegistryForTesting();
}

// ---------------------------------------------------------------------------
// Loggers
// ---------------------------------------------------------------------------
TEST(LoggerTest, WarningsAndErrorsCarryTheVersionLine) {
  LogCapture capture;
  auto logger = getLogger("Test");
  // Debug and info produce no records here; only the warning and the error reach the capture.
  logger->debug("dropped");
  logger->info("dropped too");
  logger->warning("careful");
  const std::runtime_error failure("disk gone");
  // An empty version prints as "unknown", and the exception's type name and text are stored on the
  // record apart from the message.
  getLogger("Other", "")->error("broken", &failure);

  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2U);
  // Each message reads date and time to the millisecond, then the logger's version in brackets,
  // then the text.
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} version\[([^\]]*)\] : (.*))");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(records[0].message, match, line)) << records[0].message;
  EXPECT_EQ(match[1], "3.6");
  EXPECT_EQ(match[2], "careful");
  EXPECT_EQ(records[0].level, LogLevel::WARNING);
  EXPECT_EQ(records[0].logger, "Test");

  ASSERT_TRUE(std::regex_match(records[1].message, match, line)) << records[1].message;
  EXPECT_EQ(match[1], "unknown");
  EXPECT_EQ(records[1].level, LogLevel::ERROR);
  EXPECT_EQ(records[1].exceptionType, "std::runtime_error");
  EXPECT_EQ(records[1].exceptionText, "disk gone");
}

TEST(LoggerTest, NothingIsPrintedAndNothingSentWithoutDsn) {
  ScopedEnv env;
  // Without SENTRY_DSN, and from an empty working directory, setupKernel leaves error reporting
  // off.
  env.unset("SENTRY_DSN");
  TempDir cwd;
  ScopedCwd inCwd(cwd.path());
  setupKernel();
  EXPECT_FALSE(sentry::isInitialized());

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto logger = getLogger("Quiet");
  logger->warning("a warning");
  const std::logic_error failure("why");
  logger->error("an error", &failure);
  // Neither the warning nor the error with its exception writes anything to standard output or
  // standard error.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tvx
