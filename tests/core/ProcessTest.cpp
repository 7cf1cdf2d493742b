/*
 * Exercises Process by running /bin/sh scripts: merged and separate output, exit statuses and
 * signals, deadlines on readLine and wait, termination with a grace period, process groups,
 * environment and working directory, PATH lookup, start failures, the input pipe, bounded line
 * buffers and, on Linux, supervised mode. The helpers at the top build shell options and check
 * through /proc and waitpid whether a process is gone and reaped. Several tests end by asserting
 * that waitpid(-1, WNOHANG) fails, which means no child of the test program is left unreaped.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "KernelTestSupport.h"
#include "core/Process.h"
#include "core/UniqueFd.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Files.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::processGone;
using test::ScopedEnv;
using test::TempDir;

// Defaults to merged output and an unsupervised child.
Process::Options shell(const std::string& script, Process::Output output = Process::Output::MERGED,
                       bool supervised = false) {
  Process::Options options;
  options.argv = {"/bin/sh", "-c", script};
  options.output = output;
  options.supervised = supervised;
  return options;
}

const char* mode(bool supervised) { return supervised ? "supervised" : "plain"; }

// Stops at the first readLine that returns nothing, that is, at the end of output or after 10
// seconds without a line, so a stuck child slows the test down instead of hanging it.
std::vector<std::string> allLines(Process& process) {
  std::vector<std::string> lines;
  while (auto line = process.readLine(10s)) lines.push_back(*line);
  return lines;
}

// processGone also counts a zombie that is not ours as gone, so an orphaned grandchild still
// passes once it has exited.
bool becomesGone(pid_t pid, std::chrono::milliseconds within = 5s) {
  return test::eventually([pid] { return processGone(pid); }, within);
}

// Not our child any more: reaped, no zombie left.
bool reaped(pid_t pid) {
  int raw = 0;
  // ECHILD means the pid is no longer our child. A return of 0 would mean it is still running, and
  // its pid would mean this call reaped it, so both fail the check.
  return ::waitpid(pid, &raw, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Process, ReadsLinesOfBothStreamsMerged) {
  // The printf ends with a CR LF and then "four" with no newline, so the CR must be stripped and
  // the last unterminated line still delivered once output ends.
  Process process(shell("echo one; echo two >&2; printf 'three\\r\\nfour'"));
  EXPECT_EQ(allLines(process), (std::vector<std::string>{"one", "two", "three", "four"}));
  EXPECT_TRUE(process.outputEnded());
  EXPECT_EQ(process.wait(10s), 0);
}

TEST(Process, SeparateStreamsGiveLinesOfStandardOutputOnly) {
  // The mutex guards both strings between the callback and the final checks, which take the same
  // lock.
  std::mutex mutex;
  std::string out;
  std::string err;
  auto options = shell("echo out1; echo err1 >&2; echo out2", Process::Output::SEPARATE);
  options.onOutput = [&](Process::Stream stream, std::string_view piece) {
    std::lock_guard lock(mutex);
    (stream == Process::Stream::OUT ? out : err).append(piece);
  };
  Process process(std::move(options));
  EXPECT_EQ(allLines(process), (std::vector<std::string>{"out1", "out2"}));
  // The callback gets raw pieces of both streams, newlines included, while readLine returns only
  // standard-output lines; waiting for the end of output first ensures that every piece has
  // arrived.
  ASSERT_TRUE(process.waitForOutputEnd(Clock::now() + 10s));
  std::lock_guard lock(mutex);
  EXPECT_EQ(out, "out1\nout2\n");
  EXPECT_EQ(err, "err1\n");
}

TEST(Process, ExitStatusAndDeathBySignal) {
  struct Case {
    const char* script;
    int status;
  };
  // A death by signal is reported shell-style, as 128 plus the signal number, so SIGKILL gives
  // 137.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 128 + SIGKILL}};
  for (const bool supervised : {false, true}) {
    for (const auto& c : cases) {
      Process process(shell(c.script, Process::Output::DISCARD, supervised));
      EXPECT_EQ(process.wait(10s), c.status) << c.script << ", " << mode(supervised);
      EXPECT_EQ(process.exitStatus(), c.status) << c.script << ", " << mode(supervised);
    }
    // exec makes sleep the child itself, and reading "started" first ensures the script is running
    // before SIGTERM arrives, which is expected as 143.
    Process sleeper(shell("echo started; exec sleep 30", Process::Output::MERGED, supervised));
    ASSERT_EQ(sleeper.readLine(10s), "started");
    sleeper.signal(SIGTERM);
    EXPECT_EQ(sleeper.wait(10s), 128 + SIGTERM) << mode(supervised);
  }
}

TEST(Process, ReadLineAndWaitStopAtTheDeadline) {
  Process process(shell("echo first; exec sleep 30"));
  EXPECT_EQ(process.readLine(10s), "first");
  const auto started = Clock::now();
  // Each call waits its full 100 ms and returns nothing, so both together take at least 200 ms.
  EXPECT_EQ(process.readLine(100ms), std::nullopt);
  EXPECT_EQ(process.wait(100ms), std::nullopt);
  const auto took = Clock::now() - started;
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(process.outputEnded());
}

TEST(Process, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  for (const bool supervised : {false, true}) {
    // SIGTERM is ignored by the shell and, since ignored signals survive exec, by each sleep it
    // starts, so only the later SIGKILL can end it.
    Process process(shell("trap '' TERM; echo ready; while :; do sleep 1; done", Process::Output::MERGED, supervised));
    ASSERT_EQ(process.readLine(10s), "ready");
    const auto started = Clock::now();
    // terminate waits the 300 ms grace after SIGTERM and then kills, giving 137 no sooner than 300
    // ms.
    EXPECT_EQ(process.terminate(300ms), 128 + SIGKILL) << mode(supervised);
    const auto took = Clock::now() - started;
    EXPECT_GE(took, 300ms) << mode(supervised);
    EXPECT_LT(took, 5s) << mode(supervised);
    EXPECT_TRUE(becomesGone(process.pid())) << mode(supervised);
  }
  int raw = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1) << "a child was left to reap";
}

TEST(Process, EndingTheGroupReachesGrandchildrenAndLeavesNoZombie) {
  pid_t child = 0;
  pid_t grandchild = 0;
  {
    // The background sleep is a grandchild in the child's process group; its pid is the first
    // line, and wait keeps the shell running.
    auto options = shell("sleep 30 & echo $!; wait");
    options.terminateGrace = 2s;
    Process process(std::move(options));
    child = process.pid();
    const auto line = process.readLine(10s);
    ASSERT_TRUE(line);
    grandchild = std::stoi(*line);
    EXPECT_FALSE(processGone(grandchild));
  }  // the destructor ends the group
  // Destroying the Process must both reap the child and, through the group, end the grandchild.
  EXPECT_TRUE(reaped(child));
  EXPECT_TRUE(becomesGone(grandchild)) << "the grandchild outlived its group";
}

TEST(Process, LeavesTheGroupAloneOnceTheChildExitedByItself) {
  // Like xclip: the tool forks a process that keeps working and exits itself.
  TempDir dir;
  const auto pidFile = dir / "daemon.pid";
  pid_t daemon = 0;
  {
    // The shell exits 0 at once while its background sleep keeps running. Output is discarded, so
    // the sleep's pid goes through a file.
    Process process(shell("sleep 30 >/dev/null 2>&1 & echo $! > '" + pidFile.string() + "'", Process::Output::DISCARD));
    ASSERT_EQ(process.wait(10s), 0);
    std::ifstream(pidFile) >> daemon;
    ASSERT_GT(daemon, 0);
  }
  // A child that exited by itself must not have its group signalled on destruction, so the daemon
  // is still alive here and is killed by hand afterwards.
  EXPECT_FALSE(processGone(daemon));
  ::kill(daemon, SIGKILL);
}

TEST(Process, EnvironmentChangesAndWorkingDirectory) {
  ScopedEnv env;
  env.set("TVX_PROCESS_KEPT", "kept");
  env.set("TVX_PROCESS_REMOVED", "still here");
  TempDir dir;
  // ${TVX_PROCESS_REMOVED-unset} prints "unset" only when the variable is absent, not when it is
  // empty. pwd -P resolves symlinks, which is why the expectation uses the canonical path.
  auto options = shell("echo \"$TVX_PROCESS_KEPT|$TVX_PROCESS_ADDED|${TVX_PROCESS_REMOVED-unset}|$(pwd -P)\"");
  // A value sets a variable and nullopt removes it; variables not listed are inherited, as
  // TVX_PROCESS_KEPT shows.
  options.environment = {{"TVX_PROCESS_ADDED", "added"}, {"TVX_PROCESS_REMOVED", std::nullopt}};
  options.workingDirectory = dir.path();
  Process process(std::move(options));
  EXPECT_EQ(process.readLine(10s), "kept|added|unset|" + std::filesystem::canonical(dir.path()).string());
}

TEST(Process, ProgramsAreLookedUpOnThePath) {
  TempDir dir;
  const auto tool = dir / "tvx-test-tool";
  // The script echoes $0, so the output shows the full path under which the lookup found it.
  std::ofstream(tool) << "#!/bin/sh\necho \"$0 $*\"\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  ScopedEnv env;
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  Process::Options options;
  options.argv = {"tvx-test-tool", "a b", "c"};
  Process process(std::move(options));
  EXPECT_EQ(process.readLine(10s), tool.string() + " a b c");
}

TEST(Process, FailuresToStartThrowAndLeaveNothingBehind) {
  TempDir dir;
  const auto notExecutable = dir / "plain.txt";
  std::ofstream(notExecutable) << "echo hi\n";
  struct Case {
    const char* name;
    Process::Options options;
    std::errc error;
  };
  std::vector<Case> cases;
  // A file without execute permission is expected to fail with the same ENOENT as a name found
  // nowhere.
  cases.push_back({"not found", {}, std::errc::no_such_file_or_directory});
  cases.back().options.argv = {"tvx-no-such-program-anywhere"};
  cases.push_back({"not executable", {}, std::errc::no_such_file_or_directory});
  cases.back().options.argv = {notExecutable.string()};
  cases.push_back({"missing directory", shell("true"), std::errc::no_such_file_or_directory});
  cases.back().options.workingDirectory = dir / "missing";
  cases.push_back({"missing directory, supervised", shell("true"), std::errc::no_such_file_or_directory});
  cases.back().options.workingDirectory = dir / "missing";
  cases.back().options.supervised = true;
  const auto noProgram = dir / "no-program";
  std::ofstream(noProgram) << "neither a binary nor a script\n";
  std::filesystem::permissions(noProgram, std::filesystem::perms::owner_all);
  // The file has execute permission but is neither a binary nor a script, so exec itself refuses
  // it with ENOEXEC, which must reach the caller in supervised mode.
  cases.push_back({"exec refused, supervised", {}, std::errc::executable_format_error});
  cases.back().options.argv = {noProgram.string()};
  cases.back().options.supervised = true;
  for (auto& c : cases) {
    try {
      Process process(std::move(c.options));
      ADD_FAILURE() << c.name << ": started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), c.error) << c.name << ": " << e.what();
      // rfind with position 0 only matches at the start, so this checks that the message begins
      // with "Cannot start ".
      EXPECT_EQ(std::string(e.what()).rfind("Cannot start ", 0), 0u) << e.what();
    }
  }
  int raw = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1) << "a child was left to reap";
}

TEST(Process, InputPipeReachesTheChildAndAClosedOneIsAnError) {
  auto options = shell("cat");
  options.input = Process::Input::PIPE;
  Process cat(std::move(options));
  // "beta" has no newline; closing the input gives cat end of file, so it exits and its last line
  // is still delivered.
  cat.writeInput("alpha\nbeta");
  cat.closeInput();
  EXPECT_EQ(allLines(cat), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(cat.wait(10s), 0);

  auto quitting = shell("exit 0", Process::Output::DISCARD);
  quitting.input = Process::Input::PIPE;
  Process gone(std::move(quitting));
  ASSERT_EQ(gone.wait(10s), 0);
  try {
    // 1 << 16 is 65536 bytes, written after the child has exited and closed the read end of the
    // pipe.
    gone.writeInput(std::string(1 << 16, 'x'));
    ADD_FAILURE() << "writing to a child that is gone succeeded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::broken_pipe);  // and no SIGPIPE ended this test program
  }
  sigset_t pending;
  // A SIGPIPE that was blocked rather than delivered would show up here as pending.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(Process, UnreadLinesAreBoundedOldestFirst) {
  auto options = shell("for i in 1 2 3 4 5 6 7 8 9; do echo line$i; done; echo end");
  // Counted without newlines, lines line1 to line9 are 5 bytes each and "end" is 3. line7, line8,
  // line9 and end make 18 bytes within 20, while adding line6 would make 23, so every older line
  // is dropped.
  options.lineBufferLimit = 20;
  Process process(std::move(options));
  ASSERT_TRUE(process.waitForOutputEnd(Clock::now() + 10s));
  EXPECT_EQ(allLines(process), (std::vector<std::string>{"line7", "line8", "line9", "end"}));

  // A line longer than the limit comes in pieces, and the pieces give way like lines.
  options = shell("printf '%030d\\n' 0; echo end");
  options.lineBufferLimit = 20;
  Process longLine(std::move(options));
  ASSERT_TRUE(longLine.waitForOutputEnd(Clock::now() + 10s));
  EXPECT_EQ(allLines(longLine), (std::vector<std::string>{std::string(10, '0'), "end"}));
}

TEST(Process, WaitingWhenFullLosesNoLineUntilSwitchedToDropping) {
  // The first line, then far more than the limit and more than a pipe holds, all before anyone reads.
  auto options = shell("echo first; i=0; while [ $i -lt 20000 ]; do echo line-$i; i=$((i+1)); done; echo end");
  options.lineBufferLimit = 1024;
  options.waitWhenFull = true;
  Process process(std::move(options));
  std::this_thread::sleep_for(300ms);
  // The child is still stuck writing, so the end of output must not come within 200 ms.
  EXPECT_FALSE(process.waitForOutputEnd(Clock::now() + 200ms)) << "the child should be waiting on its pipe";
  EXPECT_EQ(process.readLine(1s), "first");
  EXPECT_EQ(process.readLine(1s), "line-0");
  // Dropping from now on: the child is never held up again and the newest lines stay.
  process.waitWhenFull(false);
  ASSERT_TRUE(process.waitForOutputEnd(Clock::now() + 20s));
  const auto rest = allLines(process);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "end");
  std::size_t bytes = 0;
  for (const auto& line : rest) bytes += line.size();
  // Whatever is left after dropping must fit within the 1024-byte limit.
  EXPECT_LE(bytes, 1024U);
}

#if defined(__linux__)
// A plain child is expected to die with SIGTERM (143) once the thread that created it ends, even
// though the Process object outlives that thread.
TEST(Process, EndsWhenTheThreadThatStartedItEnds) {
  std::optional<Process> process;
  std::thread([&] { process.emplace(shell("exec sleep 30")); }).join();
  EXPECT_EQ(process->wait(10s), 128 + SIGTERM);
  // Supervised, it lives as long as its owner instead.
  std::thread([&] { process.emplace(shell("exec sleep 30", Process::Output::MERGED, true)); }).join();
  EXPECT_EQ(process->wait(500ms), std::nullopt);
}

// The first lines of the program: process ids.
std::vector<pid_t> readPids(Process& process, std::size_t count) {
  std::vector<pid_t> pids;
  // Stops early if readLine times out or output ends, so callers check the count.
  while (pids.size() < count) {
    const auto line = process.readLine(10s);
    if (!line) break;
    pids.push_back(std::stoi(*line));
  }
  return pids;
}

// A helper in the program's group and a daemon in a session of its own.
constexpr const char* SPAWNS_HELPERS = "sleep 300 & echo $!; setsid sleep 300 & echo $!;";

TEST(Process, SupervisedEndsEveryDescendantAlsoAfterTheProgramExited) {
  auto options = shell(std::string(SPAWNS_HELPERS) + " exit 0", Process::Output::MERGED, true);
  options.terminateGrace = 2s;
  Process process(std::move(options));
  const auto helpers = readPids(process, 2);
  ASSERT_EQ(helpers.size(), 2U);
  EXPECT_EQ(process.wait(10s), 0);
  // terminate after exit still reports the known status 0 and must also end both helpers,
  // including the one outside the group.
  EXPECT_EQ(process.terminate(2s), 0);
  for (const pid_t helper : helpers) EXPECT_TRUE(becomesGone(helper)) << helper;
  int raw = 0;
  EXPECT_EQ(::waitpid(-1, &raw, WNOHANG), -1) << "a child was left to reap";
}

TEST(Process, SupervisedProgramsEndWithTheirOwnerEvenWhenItIsKilled) {
  // The forked owner sends the three pids back through this pipe.
  Pipe report = makePipe();
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    report.read.reset();
    Process process(shell(std::string(SPAWNS_HELPERS) + " wait", Process::Output::MERGED, true));
    auto pids = readPids(process, 2);
    pids.push_back(process.pid());
    // The two helper pids and the program's pid, written in one call as raw pid_t values.
    [[maybe_unused]] const auto written = ::write(report.write.get(), pids.data(), pids.size() * sizeof(pid_t));
    ::pause();
    ::_exit(0);
  }
  // With our copy of the write end closed, a read returns 0 if the owner dies before writing,
  // instead of blocking.
  report.write.reset();
  pid_t pids[3] = {};
  std::size_t got = 0;
  // read may return fewer bytes than asked, so the loop collects all 3 pids or stops at end of
  // file or error.
  while (got < sizeof pids) {
    const ssize_t n = ::read(report.read.get(), reinterpret_cast<char*>(pids) + got, sizeof pids - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::kill(owner, SIGKILL);
  int raw = 0;
  ::waitpid(owner, &raw, 0);
  // SIGKILL gives the owner no chance to run destructors, so only supervision can end the program
  // and its helpers.
  ASSERT_EQ(got, sizeof pids);
  for (const pid_t pid : pids) EXPECT_TRUE(becomesGone(pid, 10s)) << pid;
}
#endif

TEST(Process, MovedProcessKeepsReading) {
  Process first(shell("echo a; echo b"));
  EXPECT_EQ(first.readLine(10s), "a");
  // The moved-to object keeps the pipe and its buffered data, so it reads the "b" the first one
  // never read.
  Process second(std::move(first));
  EXPECT_EQ(second.readLine(10s), "b");
  Process third(shell("exec sleep 30"));
  const pid_t replaced = third.pid();
  third = std::move(second);  // ends the sleeper
  // Move assignment must reap the process it replaces, not merely signal it.
  EXPECT_TRUE(reaped(replaced));
  EXPECT_EQ(third.wait(10s), 0);
}

}  // namespace
}  // namespace tvx
