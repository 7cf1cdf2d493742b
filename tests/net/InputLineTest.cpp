// The prompt's read of typed input, on a pipe standing in for the terminal: lines one at a time
// with nothing taken beyond the line break, the end of the input, and a cancellation that wakes a
// read blocked on input that never comes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "core/UniqueFd.h"
#include "net/InputLine.h"
#include "net/NetErrors.h"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using net::readInputLine;

void typeInto(const Pipe& input, const std::string& text) {
  ASSERT_EQ(::write(input.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

TEST(InputLine, ReadsOneLineAtATimeAndLeavesTheRestForTheNextPrompt) {
  Pipe input = makePipe();
  CancelToken interrupt;
  typeInto(input, "user@example.test\n\n123456\nlast without a break");
  input.write.reset();
  EXPECT_EQ(readInputLine(input.read.get(), interrupt), "user@example.test");
  EXPECT_EQ(readInputLine(input.read.get(), interrupt), "");
  EXPECT_EQ(readInputLine(input.read.get(), interrupt), "123456");
  EXPECT_EQ(readInputLine(input.read.get(), interrupt), "last without a break");
  EXPECT_EQ(readInputLine(input.read.get(), interrupt), std::nullopt);
}

TEST(InputLine, TheEndOfTheInputIsNoLine) {
  Pipe input = makePipe();
  input.write.reset();
  EXPECT_EQ(readInputLine(input.read.get(), CancelToken()), std::nullopt);
}

// Nothing is ever typed and the input stays open: only the cancellation can end the read.
TEST(InputLine, CancellingWakesAReadWaitingForInput) {
  Pipe input = makePipe();
  CancelToken interrupt;
  auto reading = std::async(std::launch::async, [&] { return readInputLine(input.read.get(), interrupt); });
  std::this_thread::sleep_for(100ms);  // most likely blocked in poll by now; either way it must end
  interrupt.cancel();
  EXPECT_THROW(reading.get(), net::CancelledError);
}

TEST(InputLine, CancellingMidLineDropsTheHalfTypedLine) {
  Pipe input = makePipe();
  CancelToken interrupt;
  typeInto(input, "user@exa");
  auto reading = std::async(std::launch::async, [&] { return readInputLine(input.read.get(), interrupt); });
  std::this_thread::sleep_for(100ms);
  interrupt.cancel();
  EXPECT_THROW(reading.get(), net::CancelledError);
}

// Ctrl+C pressed before the prompt came up wins over input already waiting.
TEST(InputLine, AnEarlierCancellationEndsTheReadEvenWithInputWaiting) {
  Pipe input = makePipe();
  CancelToken interrupt;
  interrupt.cancel();
  typeInto(input, "123456\n");
  EXPECT_THROW(readInputLine(input.read.get(), interrupt), net::CancelledError);
}

}  // namespace
}  // namespace tvx::test
