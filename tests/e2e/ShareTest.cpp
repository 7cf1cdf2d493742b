// Shares through a tvx-relay on loopback, fetched with curl: what a recipient and the sharer see.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "Child.h"
#include "Relay.h"
#include "Support.h"

namespace tvx::e2e {
namespace {

const std::vector<std::string> LINK_BLOCK_BEFORE = {
    "Establishing tunnel connection...", "",
    "Please share the link below with the person you'd like to share the file with."};
const std::vector<std::string> LINK_BLOCK_AFTER = {
    "Please keep the application running so the recipient can download the file.",
    "Press Ctrl+C to terminate the program when done.", ""};

bool isLink(const std::string& line) { return line.rfind("https://", 0) == 0; }

class ShareThroughRelay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { relay = std::make_unique<LoopbackRelay>(); }
  static void TearDownTestSuite() { relay.reset(); }

  // Starts `tvx --cli share FILE args...` and waits for its link.
  std::unique_ptr<Child> share(const std::filesystem::path& file, std::vector<std::string> args = {},
                               std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{tvxBinary(), "--cli", "share", file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto merged = relay->tvxEnvironment();
    for (auto& [name, value] : env) merged[name] = value;
    auto child = std::make_unique<Child>(argv, merged, scratch.path().string());
    auto line = child->waitForLine(isLink, 60s);
    if (!line) {
      ADD_FAILURE() << "no link; stdout:\n" << child->out() << "\nstderr:\n" << child->err();
      return child;
    }
    link = *line;
    EXPECT_TRUE(child->waitForLineContaining("Press Ctrl+C to terminate the program when done.", 10s)) << child->out();
    return child;
  }

  Finished curl(std::vector<std::string> args) { return run(relay->curl(std::move(args)), quietEnvironment(), 90s); }

  static std::unique_ptr<LoopbackRelay> relay;
  TempDir scratch;
  std::string link;
};
std::unique_ptr<LoopbackRelay> ShareThroughRelay::relay;

TEST_F(ShareThroughRelay, OneDownloadThenTheShareEndsWithTheSameBytes) {
  const auto file = scratch.file("sample.bin", patternBytes(3 * 1024 * 1024 + 17));
  auto tvx = share(file, {"--max-downloads", "1"});
  ASSERT_FALSE(link.empty());
  EXPECT_NE(publicPortOf(link), 0) << link;

  const auto got = scratch.path() / "got.bin";
  const auto fetched = curl({"-o", got.string(), link});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));

  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  const auto lines = tvx->outLines();
  auto expected = LINK_BLOCK_BEFORE;
  expected.push_back(link);
  expected.push_back("");
  EXPECT_TRUE(containsInOrder(lines, expected)) << tvx->out();
  EXPECT_TRUE(containsInOrder(lines, LINK_BLOCK_AFTER)) << tvx->out();
  EXPECT_TRUE(containsInOrder(lines, {"Maximum downloads (1) reached. Shutting down server."})) << tvx->out();
  EXPECT_EQ(tvx->out().find("Using tunnel:"), std::string::npos);
  EXPECT_EQ(tvx->out().find("Authentication enabled"), std::string::npos);
  EXPECT_TRUE(relay->sawTunnelClosed(publicPortOf(link))) << relay->log();
}

// One server in the place of both the analytics service and the error reporter's: it never
// answers an analytics event, and prints each error report it receives.
constexpr const char* HOLDING_SINK = R"PY(
import http.server, socketserver, sys, threading, time
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode("utf-8", "replace")
        if self.path == "/api/send":
            print("event", flush=True)
            time.sleep(60)  # the report stays under way until tvx gives up on it
            return
        print("error report: " + body, flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")
    def log_message(self, *args):
        pass
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// At exit the report still under way gets its grace and is cancelled; the error that cancelling
// it logs still reaches the error reporter, which is flushed after the reports and before the
// network library goes. A different order loses the error report or crashes at exit.
TEST_F(ShareThroughRelay, AReportInFlightAtExitIsCancelledAndItsErrorStillReported) {
  Child sink({"/usr/bin/python3", "-c", HOLDING_SINK}, quietEnvironment());
  const auto portLine = sink.waitForLine([](const std::string&) { return true; }, 20s);
  ASSERT_TRUE(portLine) << sink.err();
  const std::string sinkUrl = "127.0.0.1:" + *portLine;

  const auto file = scratch.file("sample.bin", patternBytes(1000));
  auto tvx = share(file, {"--max-downloads", "1"},
                   {{"TVX_ANALYTICS_HOST", "http://" + sinkUrl},
                    {"TVX_ANALYTICS_SITE", "exit-test"},
                    {"SENTRY_DSN", "http://key@" + sinkUrl + "/7"}});
  ASSERT_FALSE(link.empty());
  ASSERT_EQ(curl({"-o", (scratch.path() / "got.bin").string(), link}).status, 0);

  EXPECT_TRUE(sink.waitForLineContaining("event", 20s)) << sink.out();
  // The share ends with the download; the reports' grace at exit is 2 s.
  EXPECT_EQ(tvx->wait(20s), 0) << tvx->out() << tvx->err();
  EXPECT_TRUE(sink.waitForLine(
      [](const std::string& line) {
        return line.starts_with("error report:") &&
               line.find("Send umami event failed: Request cancelled") != std::string::npos;
      },
      10s))
      << "sink:\n"
      << sink.out() << "\ntvx:\n"
      << tvx->out() << tvx->err();
  EXPECT_EQ(tvx->err().find("ERROR: AddressSanitizer"), std::string::npos) << tvx->err();
}

TEST_F(ShareThroughRelay, TimeoutEndsTheShareByItself) {
  auto tvx = share(scratch.file("sample.bin", patternBytes(1000)), {"--timeout", "2"});
  ASSERT_FALSE(link.empty());
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  EXPECT_TRUE(containsInOrder(tvx->outLines(), {"Timeout (2 seconds) reached. Shutting down server."})) << tvx->out();
}

TEST_F(ShareThroughRelay, PasswordProtectsTheLink) {
  const auto file = scratch.file("sample.bin", patternBytes(200000));
  auto tvx = share(file, {"--auth-user", "alice", "--auth-password", "s3cret", "--max-downloads", "1"});
  ASSERT_FALSE(link.empty());
  EXPECT_TRUE(containsInOrder(tvx->outLines(), {link, "", "Authentication enabled - Username: alice", ""}))
      << tvx->out();
  // Other users of the machine see the process list; the password must not stay in it.
  std::ifstream cmdline("/proc/" + std::to_string(tvx->pid()) + "/cmdline", std::ios::binary);
  const std::string shown((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
  EXPECT_NE(shown.find("--auth-password"), std::string::npos);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);

  struct Attempt {
    std::vector<std::string> credentials;
    std::string status;
  };
  const auto got = scratch.path() / "got.bin";
  for (const auto& attempt : {Attempt{{}, "401"}, Attempt{{"-u", "alice:wrong"}, "401"},
                              Attempt{{"-u", "tvx:s3cret"}, "401"}, Attempt{{"-u", "alice:s3cret"}, "200"}}) {
    SCOPED_TRACE(::testing::PrintToString(attempt.credentials));
    auto args = attempt.credentials;
    args.insert(args.end(), {"-o", got.string(), "-w", "%{http_code}", link});
    const auto fetched = curl(args);
    EXPECT_EQ(fetched.out, attempt.status) << fetched.err;
  }
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out();
}

TEST_F(ShareThroughRelay, EmptyPasswordMeansNoAuthentication) {
  auto tvx = share(scratch.file("sample.bin", patternBytes(1000)), {"--auth-password", "", "--max-downloads", "1"});
  ASSERT_FALSE(link.empty());
  const auto fetched = curl({"-o", (scratch.path() / "got.bin").string(), "-w", "%{http_code}", link});
  EXPECT_EQ(fetched.out, "200") << fetched.err;
  EXPECT_EQ(tvx->out().find("Authentication enabled"), std::string::npos);
  EXPECT_EQ(tvx->wait(30s), 0);
}

TEST_F(ShareThroughRelay, JsonFileExistsWhileTheShareRuns) {
  const auto file = scratch.file("sample.bin", patternBytes(4321));
  const auto json = scratch.path() / "share.json";
  auto tvx = share(file, {"--json", json.string()});
  ASSERT_FALSE(link.empty());
  ASSERT_TRUE(tvx->waitForLineContaining("Sharing information saved to " + json.string(), 10s)) << tvx->out();

  std::ifstream in(json);
  const auto written = nlohmann::json::parse(in);
  const auto expected = nlohmann::json::parse(R"({"file": ")" + file.string() +
                                              R"(", "file_size": 4321, "upload_mode": "p2p",
      "tunnel_type": "default", "link": ")" + link +
                                              R"(", "user": {"user": null, "email": null, "serial_number": null}})");
  EXPECT_EQ(written, expected);
  // The members keep the order of the file's description, not alphabetical order.
  std::ifstream raw(json);
  const std::string text((std::istreambuf_iterator<char>(raw)), std::istreambuf_iterator<char>());
  EXPECT_LT(text.find("\"file\""), text.find("\"file_size\""));
  EXPECT_LT(text.find("\"tunnel_type\""), text.find("\"link\""));

  // The link in it opens the share: for the owner's eyes only, and gone with the share.
  EXPECT_EQ(std::filesystem::status(json).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  tvx->signal(SIGINT);
  EXPECT_EQ(tvx->wait(30s), 0);
  EXPECT_FALSE(std::filesystem::exists(json));
}

// A --json path that cannot be written stops the run before the tunnel opens: no link is handed
// out that the JSON file was meant to carry.
TEST_F(ShareThroughRelay, JsonFileThatCannotBeWrittenStopsTheRunBeforeTheTunnel) {
  const auto json = scratch.path() / "missing" / "share.json";
  const auto file = scratch.file("sample.bin", patternBytes(1000));
  const auto finished = run({tvxBinary(), "--cli", "share", file.string(), "--json", json.string()},
                            relay->tvxEnvironment(), 60s, scratch.path().string());
  EXPECT_EQ(finished.status, 1) << finished.out << finished.err;
  EXPECT_NE(finished.out.find("Cannot write the JSON file"), std::string::npos) << finished.out;
  EXPECT_EQ(finished.out.find("https://"), std::string::npos) << finished.out;
  EXPECT_EQ(finished.out.find("Establishing tunnel connection"), std::string::npos) << finished.out;
}

// A time-out far beyond what the clock counts in its own unit is a long time, not none at all.
TEST_F(ShareThroughRelay, HugeTimeoutKeepsTheShareRunning) {
  auto tvx =
      share(scratch.file("sample.bin", patternBytes(1000)), {"--timeout", "10000000000", "--max-downloads", "1"});
  ASSERT_FALSE(link.empty());
  const auto fetched = curl({"-o", (scratch.path() / "got.bin").string(), "-w", "%{http_code}", link});
  EXPECT_EQ(fetched.out, "200") << fetched.err;
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out();
  EXPECT_EQ(tvx->out().find("Timeout ("), std::string::npos) << tvx->out();
  EXPECT_TRUE(containsInOrder(tvx->outLines(), {"Maximum downloads (1) reached. Shutting down server."})) << tvx->out();
}

TEST_F(ShareThroughRelay, RangedResumeCompletesAnInterruptedDownload) {
  const auto file = scratch.file("sample.bin", patternBytes(5 * 1024 * 1024 + 3));
  auto tvx = share(file);
  ASSERT_FALSE(link.empty());
  const auto got = scratch.path() / "got.bin";
  // The first 1.5 MiB, as a transfer cut off mid-way leaves it.
  ASSERT_EQ(curl({"-r", "0-1572863", "-o", got.string(), link}).status, 0);
  ASSERT_EQ(std::filesystem::file_size(got), 1572864u);
  const auto resumed = curl({"-C", "-", "-o", got.string(), "-w", "%{http_code}", link});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "206");
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));
  tvx->signal(SIGINT);
  EXPECT_EQ(tvx->wait(30s), 0);
}

// Scripts read a piped run's output: the link block is exactly its fixed lines, with nothing
// the terminal run adds (QR code, download commands, SHA-256).
TEST_F(ShareThroughRelay, PipedRunPrintsOnlyTheFixedLinkBlock) {
  auto tvx = share(scratch.file("sample.bin", patternBytes(100000)), {"--max-downloads", "1"});
  ASSERT_FALSE(link.empty());
  const auto fetched = curl({"-o", (scratch.path() / "got.bin").string(), link});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();

  auto expected = LINK_BLOCK_BEFORE;
  expected.push_back(link);
  expected.push_back("");
  expected.insert(expected.end(), LINK_BLOCK_AFTER.begin(), LINK_BLOCK_AFTER.end());
  const auto lines = tvx->outLines();
  ASSERT_GE(lines.size(), expected.size()) << tvx->out();
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
  // The recipients' event lines name their program ("curl 7.88"); nothing else may.
  std::string others;
  for (const auto& line : lines)
    if (line.rfind("Recipient #", 0) != 0) others += line + "\n";
  for (const char* added : {"SHA-256", "sha256sum", "curl ", "wget ", "\xe2\x96"}) {
    EXPECT_EQ(others.find(added), std::string::npos) << added << " in\n" << tvx->out();
  }
}

// Without a terminal the sharer reads one line per recipient and event: two downloads, the second
// a resumed one, are two recipients, each started and finished.
TEST_F(ShareThroughRelay, EachDownloadIsARecipientOfItsOwnInTheLog) {
  const auto file = scratch.file("sample.bin", patternBytes(3 * 1024 * 1024 + 5));
  auto tvx = share(file, {"--max-downloads", "2"});
  ASSERT_FALSE(link.empty());
  const auto whole = curl({"-o", (scratch.path() / "whole.bin").string(), link});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const auto tail = curl({"-r", "1048576-", "-o", (scratch.path() / "tail.bin").string(), link});
  ASSERT_EQ(tail.status, 0) << tail.err;
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();

  const std::regex event(R"(Recipient #(\d+) \(relay, curl \d+\.\d+\): (.*))");
  std::vector<std::string> events;
  for (const auto& line : tvx->outLines()) {
    std::smatch m;
    if (std::regex_match(line, m, event)) events.push_back("#" + m[1].str() + " " + m[2].str());
  }
  ASSERT_EQ(events.size(), 4u) << tvx->out();
  EXPECT_EQ(events[0], "#1 started, 3M");
  EXPECT_EQ(events[1].rfind("#1 finished, 3M in ", 0), 0u) << events[1];
  EXPECT_EQ(events[2], "#2 started at 1M of 3M");
  EXPECT_EQ(events[3].rfind("#2 finished, 2M in ", 0), 0u) << events[3];
}

// A sharer at a terminal (a pseudo-terminal of util-linux's script) sees the download commands and
// the file's SHA-256 under the link block, and the QR code with --qr.
class ShareOnTerminal : public ShareThroughRelay, public ::testing::WithParamInterface<bool> {};

TEST_P(ShareOnTerminal, ShowsCommandsTheSumAndWithQrTheCode) {
  const bool qr = GetParam();
  const auto file = scratch.file("it's a \"file\" $(id).bin", patternBytes(3 * 1024 * 1024 + 1));
  auto env = relay->tvxEnvironment();
  // Through the environment, so the shell that script starts leaves the file name alone.
  env["SHARED_BY"] = tvxBinary();
  env["SHARED_FILE"] = file.string();
  const std::string command =
      std::string(R"("$SHARED_BY" --cli share "$SHARED_FILE" --max-downloads 1 --auth-password pw)") +
      (qr ? " --qr" : "");
  Child tvx({"script", "-qfec", command, "/dev/null"}, env, scratch.path().string());
  const auto shown = tvx.waitForLine(isLink, 60s);
  ASSERT_TRUE(shown) << tvx.out() << tvx.err();
  link = *shown;
  const auto sum = tvx.waitForLineContaining("SHA-256: ", 60s);
  ASSERT_TRUE(sum) << tvx.out();
  EXPECT_EQ(*sum, "SHA-256: " + sha256File(file.string()));

  const auto fetched = curl({"-u", "tvx:pw", "-o", (scratch.path() / "got.bin").string(), link});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(tvx.wait(30s), 0) << tvx.out() << tvx.err();

  // The terminal ends its lines with "\r\n".
  auto lines = tvx.outLines();
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  const std::string quotedLink = "'" + link + "'";
  EXPECT_TRUE(containsInOrder(
      lines,
      {"Press Ctrl+C to terminate the program when done.", "",
       "To download it from a terminal:", "  curl -fL -o 'it'\\''s a \"file\" $(id).bin' -u 'tvx' " + quotedLink,
       "  wget --content-disposition --user='tvx' --ask-password " + quotedLink, "",
       "SHA-256: " + sha256File(file.string()),
       "To check a download: echo '" + sha256File(file.string()) + "  it'\\''s a \"file\" $(id).bin' | sha256sum -c"}))
      << tvx.out();
  EXPECT_EQ(tvx.out().find("pw'"), std::string::npos) << "the password is never printed";

  // The code: a block of equally wide lines of half blocks, between the link block and the commands.
  std::vector<std::string> code;
  for (const auto& line : lines) {
    if (!line.empty() && line.find_first_not_of(" \xe2\x96\x80\x84\x88") == std::string::npos) code.push_back(line);
  }
  if (!qr) {
    EXPECT_TRUE(code.empty()) << tvx.out();
    return;
  }
  ASSERT_GE(code.size(), 15u) << tvx.out();
  const auto columns = [](const std::string& line) {
    return std::count_if(line.begin(), line.end(),
                         [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
  };
  for (const auto& line : code) EXPECT_EQ(columns(line), columns(code.front())) << tvx.out();
  const auto at = [&lines](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  EXPECT_LT(at("Press Ctrl+C to terminate the program when done."), at(code.front()));
  EXPECT_LT(at(code.back()), at("To download it from a terminal:"));
}

INSTANTIATE_TEST_SUITE_P(Share, ShareOnTerminal, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& tested) {
  return std::string(tested.param ? "WithQr" : "WithoutQr");
});

// Ctrl+C and a plain termination request end the share the same way.
class StopRequest : public ShareThroughRelay, public ::testing::WithParamInterface<int> {};

TEST_P(StopRequest, EndsWithStatusZeroTheMessageOnceAndTheTunnelReleased) {
  auto tvx = share(scratch.file("sample.bin", patternBytes(1000)));
  ASSERT_FALSE(link.empty());
  tvx->signal(GetParam());
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  const auto out = tvx->out();
  const std::string message = "\nExiting on user request (Ctrl+C)...\n";
  ASSERT_NE(out.find(message), std::string::npos) << out;
  EXPECT_EQ(out.find(message), out.rfind(message)) << out;
  EXPECT_TRUE(relay->sawTunnelClosed(publicPortOf(link))) << relay->log();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopRequest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& tested) {
                           return std::string(tested.param == SIGINT ? "Interrupt" : "Terminate");
                         });

// The relay dies while the share runs, idle or in the middle of a download: the sharer is told
// that the link is dead and the share ends with status 1 instead of serving a link nobody can reach.
class RelayLost : public ::testing::TestWithParam<bool> {};

TEST_P(RelayLost, TheSharerIsToldAndTheShareEnds) {
  const bool downloading = GetParam();
  LoopbackRelay doomed;
  TempDir scratch;
  const auto json = scratch.path() / "share.json";
  Child tvx({tvxBinary(), "--cli", "share", scratch.file("sample.bin", patternBytes(4 * 1024 * 1024)).string(),
             "--json", json.string()},
            doomed.tvxEnvironment(), scratch.path().string());
  const auto link = tvx.waitForLine(isLink, 60s);
  ASSERT_TRUE(link) << tvx.out() << tvx.err();
  ASSERT_TRUE(tvx.waitForLineContaining("Sharing information saved to", 10s)) << tvx.out();

  std::unique_ptr<Child> recipient;
  if (downloading) {
    recipient = std::make_unique<Child>(
        doomed.curl({"--limit-rate", "200k", "-o", (scratch.path() / "got.bin").string(), *link}), quietEnvironment());
    ASSERT_TRUE(tvx.waitForLineContaining("Downloading by user", 30s)) << tvx.out();
  }
  doomed.kill();

  EXPECT_EQ(tvx.wait(30s), 1) << tvx.out() << tvx.err();
  EXPECT_TRUE(containsInOrder(tvx.outLines(), {"Tunnel connection lost: the link no longer works.",
                                               "Shutting down server. Share the file again to get a new link."}))
      << tvx.out();
  EXPECT_EQ(tvx.out().find("Oops"), std::string::npos) << tvx.out();
  EXPECT_FALSE(std::filesystem::exists(json));
}

INSTANTIATE_TEST_SUITE_P(Share, RelayLost, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& tested) {
  return std::string(tested.param ? "DuringADownload" : "WhileIdle");
});

// The relay answers its status page but never completes a protocol connection: Ctrl+C must not
// wait out the tunnel's connect limits.
TEST_F(ShareThroughRelay, InterruptWhileTheTunnelIsBeingEstablished) {
  HeldPort stalled;
  std::vector<std::string> argv{tvxBinary(), "--cli", "share", scratch.file("sample.bin", patternBytes(10)).string()};
  Child tvx(argv, relay->tvxEnvironment(stalled.port()), scratch.path().string());
  ASSERT_TRUE(tvx.waitForLineContaining("Establishing tunnel connection...", 30s)) << tvx.out() << tvx.err();
  std::this_thread::sleep_for(500ms);
  tvx.signal(SIGINT);
  EXPECT_EQ(tvx.wait(20s), 0) << tvx.out() << tvx.err();
  const auto lines = tvx.outLines();
  EXPECT_TRUE(
      containsInOrder(lines, {"Establishing tunnel connection...", "", "", "Exiting on user request (Ctrl+C)..."}))
      << tvx.out();
  EXPECT_EQ(tvx.out().find("Please share the link"), std::string::npos);
}

TEST_F(ShareThroughRelay, PortAlreadyTakenIsReported) {
  HeldPort taken;
  const auto port = std::to_string(taken.port());
  const auto result = run({tvxBinary(), "--cli", scratch.file("sample.bin", patternBytes(10)).string(), "--port", port},
                          relay->tvxEnvironment(), 30s);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  const auto lines = splitLines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().rfind("Oops, something went wrong: Port " + port + " is already in use or not available", 0),
            0u)
      << result.out;
  EXPECT_TRUE(containsInOrder(lines, {"Please try again or try later.", ""})) << result.out;
}

// A relay that cannot be used is a connection failure, reported at once with a line that says
// what to look at before the error report.
TEST_F(ShareThroughRelay, UnusableRelayIsAConnectionFailureWithItsReason) {
  const int closed = closedPort();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* reasonLine;
  };
  const Case cases[] = {
      {"refused connection",
       {{"TVX_CONNECT_TO", std::string(RELAY_HOST) + ":443:127.0.0.1:" + std::to_string(closed) + ",0." + RELAY_HOST +
                               ":443:127.0.0.1:" + std::to_string(closed)}},
       "Could not open the tunnel: the relay refused the connection."},
      {"untrusted certificate",
       {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}},  // none of them signed the relay's
       "Could not open the tunnel: the relay's certificate is not trusted."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = relay->tvxEnvironment();
    for (const auto& [name, value] : c.env) env[name] = value;
    const auto started = std::chrono::steady_clock::now();
    const auto result = run({tvxBinary(), "--cli", scratch.file("sample.bin", patternBytes(10)).string()}, env, 60s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(containsInOrder(splitLines(result.out), {"Establishing tunnel connection...", "", c.reasonLine,
                                                         "Oops, something went wrong: Failed to connect server",
                                                         "Please try again or try later."}))
        << result.out;
  }
}

}  // namespace
}  // namespace tvx::e2e
