/*
 * Wraps a Process for end-to-end tests. The constructor builds options that send standard output
 * and standard error separately to a callback, which appends each piece to out_ or err_ under
 * mutex_. waitForLine pulls standard-output lines from the process until one matches or one
 * deadline passes. wait bounds the exit wait and then drains the pipes. run builds a Child, waits
 * for it and copies both texts into a Finished. sha256File hashes a file with OpenSSL's EVP
 * interface into lowercase hex.
 */
#include "Child.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <openssl/evp.h>

namespace tvx::e2e {
namespace {

using Clock = std::chrono::steady_clock;

// Turns the test's plain argument list and variable map into Process options; pipeInput decides
// between a writable standard input and none at all.
Process::Options childOptions(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                              const std::string& workingDirectory,
                              std::function<void(Process::Stream, std::string_view)> onOutput, bool pipeInput = false) {
  Process::Options options;
  options.input = pipeInput ? Process::Input::PIPE : Process::Input::NONE;
  options.argv = std::move(argv);
  for (const auto& [name, value] : env) {
    // An empty string becomes nullopt, the form Child.h documents as unsetting, so a variable
    // can't be handed to the child as set-but-empty.
    options.environment[name] = value.empty() ? std::nullopt : std::optional<std::string>(value);
  }
  options.workingDirectory = workingDirectory;
  options.output = Process::Output::SEPARATE;
  options.onOutput = std::move(onOutput);
  // A test that lets go of a child wants it gone, not shut down politely.
  options.terminateGrace = std::chrono::milliseconds(0);
  return options;
}

}  // namespace

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             const std::string& workingDirectory, bool pipeInput)
    : process_(childOptions(
          std::move(argv), env, workingDirectory,
          [this](Process::Stream stream, std::string_view piece) {
            std::lock_guard lock(mutex_);
            (stream == Process::Stream::OUT ? out_ : err_).append(piece);
          },
          pipeInput)) {}

Child::~Child() = default;

std::optional<std::string> Child::waitForLine(const std::function<bool(const std::string&)>& matches,
                                              std::chrono::milliseconds timeout) {
  // One deadline covers the whole search: with a 30 s timeout and a non-matching line every
  // second, the wait still ends at 30 s.
  const auto deadline = Clock::now() + timeout;
  while (auto line = process_.readLine(deadline)) {
    if (matches(*line)) return line;
  }
  return std::nullopt;
}

std::optional<std::string> Child::waitForLineContaining(const std::string& text, std::chrono::milliseconds timeout) {
  return waitForLine([&](const std::string& line) { return line.find(text) != std::string::npos; }, timeout);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto status = process_.wait(timeout);
  if (!status) return std::nullopt;
  // Whatever is still in the pipes (grandchildren may hold them open: bounded).
  process_.waitForOutputEnd(Clock::now() + std::chrono::seconds(2));
  return status;
}

void Child::signal(int signo) { process_.signal(signo); }

std::string Child::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string Child::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

std::vector<std::string> Child::outLines() const {
  std::vector<std::string> lines;
  std::istringstream in(out());
  // getline drops each newline; output ending in "\n" gives no empty last element, while a final
  // unterminated line is still kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Finished run(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             std::chrono::milliseconds timeout, const std::string& workingDirectory) {
  Child child(std::move(argv), env, workingDirectory);
  Finished result;
  const auto status = child.wait(timeout);
  // A time-out leaves -1; the child is then destroyed on return with no grace period.
  result.status = status.value_or(-1);
  result.out = child.out();
  result.err = child.err();
  return result;
}

std::string sha256File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> owner(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX* ctx = owner.get();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // 64 KiB per read.
  std::vector<char> buffer(1 << 16);
  // The last read comes up short and sets the stream's fail state, but gcount still holds the
  // bytes read, so they are hashed before the loop ends; an empty file hashes zero bytes.
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<std::size_t>(in.gcount()));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  std::ostringstream hex;
  // setw applies to one output only and must be repeated per byte; the int cast makes a byte such
  // as 0x0a print as "0a" rather than as a character.
  for (unsigned int i = 0; i < length; ++i) hex << std::hex << std::setw(2) << std::setfill('0') << int(digest[i]);
  return hex.str();
}

}  // namespace tvx::e2e
