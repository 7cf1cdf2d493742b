// crypto_peer.py on python3-cryptography, the independent party of the account cryptography
// tests: one running peer, each request one JSON line out and one back. The test thread only.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/Process.h"

namespace tvx::test {

class CryptoPeer {
 public:
  CryptoPeer() : process_(options()) {}

  // The answer; std::runtime_error when the peer failed the request or gave no answer.
  nlohmann::json ask(const nlohmann::json& request) {
    process_.writeInput(request.dump() + "\n");
    const auto line = process_.readLine(std::chrono::seconds(60));
    if (!line) throw std::runtime_error("the peer gave no answer to " + request.dump() + stderr_);
    nlohmann::json answer = nlohmann::json::parse(*line);
    if (answer.contains("error"))
      throw std::runtime_error("the peer failed " + request.dump() + ": " + answer["error"].get<std::string>());
    return answer;
  }

 private:
  Process::Options options() {
    Process::Options o;
    o.argv = {"/usr/bin/python3", TVX_CRYPTO_PEER};
    o.input = Process::Input::PIPE;
    o.output = Process::Output::SEPARATE;
    o.onOutput = [this](Process::Stream stream, std::string_view text) {
      if (stream == Process::Stream::ERR) stderr_ += text;
    };
    return o;
  }
  std::string stderr_;  // before process_: the callback writes here while the process lives
  Process process_;
};

}  // namespace tvx::test
