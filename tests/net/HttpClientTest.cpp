// HttpClient against a scripted loopback server: what goes on the wire, sessions, limits,
// cancellation and the errors a caller sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "core/InputLimits.h"
#include "fakes/Fakes.h"
#include "net/HttpClient.h"
#include "net/TestHttpServer.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/Ports.h"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using net::Body;
using net::CancelToken;
using net::Fields;
using net::FileRange;
using net::HttpClient;
using net::Part;
using Clock = std::chrono::steady_clock;

// Answers every request with its method and target, so that a test can see what arrived.
void echo(const ReceivedRequest& request, Responder& out) {
  // The reply is plain text, so a test can also check that a response header comes through.
  out.respond(200, request.method + " " + request.target, {{"Content-Type", "text/plain"}});
}

// A file in a temporary folder of its own, removed with the object.
struct ScratchFile {
  // dir is declared before path, so the folder already exists when path's initializer writes the
  // file into it.
  TempDir dir{"tvx-net-test"};
  std::filesystem::path path;
  explicit ScratchFile(const std::string& content) : path(dir.file("data", content)) {}
};

// Collects the header names in the order they were received, keeping any duplicates.
std::vector<std::string> names(const Fields& fields) {
  std::vector<std::string> result;
  for (const auto& field : fields) result.push_back(field.first);
  return result;
}

// ---------------------------------------------------------------------------
// What goes on the wire
// ---------------------------------------------------------------------------

TEST(HttpClientWire, EachMethodArrivesAsWritten) {
  TestHttpServer server(echo);
  HttpClient client;
  // A HEAD answer has no body, so its body is expected to be empty. The lookup of "content-type"
  // in lower case shows that header names match without regard to case.
  for (const std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"}) {
    SCOPED_TRACE(method);
    const auto response = client.send({.method = method, .url = server.url("/path?x=1")});
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(server.requests().back().method, method);
    EXPECT_EQ(response.body, method == "HEAD" ? "" : method + " /path?x=1");
    EXPECT_EQ(response.header("content-type"), "text/plain");
  }
}

TEST(HttpClientWire, HeadersKeepTheCallersOrderAndEmptyValues) {
  TestHttpServer server(echo);
  HttpClient client;
  client.get(server.url(),
             {.headers = {{"X-Zeta", "1"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}, {"X-Alpha", "2"}}});
  const auto request = server.requests().at(0);
  std::vector<std::string> ours;
  // Only the headers set here are compared, since the client may add others such as Host.
  for (const auto& name : names(request.headers))
    if (name.starts_with("X-") || name == "Authorization") ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"X-Zeta", "Authorization", "X-Empty", "X-Alpha"}));
  // An empty value is still sent; the header is present with "" rather than absent.
  EXPECT_EQ(request.header("X-Empty"), "");
  EXPECT_EQ(request.header("Authorization"), "Bearer t");
}

TEST(HttpClientWire, QueryParametersAreFormEncodedAfterTheUrlsOwn) {
  TestHttpServer server(echo);
  HttpClient client;
  // The extra parameters follow the URL's own, joined with "&" and kept in the given order. A
  // space becomes "+", and "&", "=", "/" and non-ASCII bytes are percent-encoded.
  client.get(server.url("/tunnels?size=5"), {.query = {{"b", "x y"}, {"a", "1&2=3/é"}}});
  EXPECT_EQ(server.requests().at(0).target, "/tunnels?size=5&b=x+y&a=1%262%3D3%2F%C3%A9");
}

struct BodyCase {
  std::string name;
  std::string method;
  // The body is built from the scratch file's path, so a FileRange case can point into that file.
  std::function<Body(const std::filesystem::path& file)> body;
  Fields headers;
  std::string expectedBody;
  std::optional<std::string> expectedType;  // nullopt: no Content-Type header at all
};

// gtest prints the case by its name instead of dumping its bytes.
void PrintTo(const BodyCase& c, std::ostream* out) { *out << c.name; }

class HttpClientBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(HttpClientBody, ArrivesWithItsTypeAndLength) {
  const auto& c = GetParam();
  const ScratchFile file(patternBytes(1000));
  TestHttpServer server(echo);
  HttpClient client;
  client.send({.method = c.method, .url = server.url(), .body = c.body(file.path), .options = {.headers = c.headers}});
  const auto request = server.requests().at(0);
  EXPECT_EQ(request.method, c.method);
  EXPECT_EQ(request.body, c.expectedBody);
  // The length counts every byte, including the NUL and 0xff of the binary case, so the body is
  // not cut at a NUL.
  EXPECT_EQ(request.header("Content-Length"), std::to_string(c.expectedBody.size()));
  EXPECT_EQ(request.header("Content-Type"), c.expectedType);
}

std::vector<BodyCase> bodyCases() {
  // The explicit length 6 keeps the embedded NUL, which the C string constructor would stop at.
  const std::string binary("a\0b\r\n\xff", 6);
  return {
      {"Json",
       "POST",
       [](auto&) {
         return Body::json(nlohmann::ordered_json{{"z", 1}, {"a", {1, "é"}}});
       },
       {},
       R"({"z": 1, "a": [1, "\u00e9"]})",
       "application/json"},
      {"JsonWithCallersType",
       "POST",
       [](auto&) {
         // A Content-Type set by the caller replaces application/json.
         return Body::json(nlohmann::json{{"a", 1}});
       },
       {{"Content-Type", "text/x-mine"}},
       R"({"a": 1})",
       "text/x-mine"},
      {"FormInFieldOrder",
       "POST",
       [](auto&) {
         // Fields keep their order. The "+" and "&" in a value are escaped so that they do not
         // read as a space or as a separator.
         return Body::form({{"zeta", "x y"}, {"csrfmiddlewaretoken", "a+b&c"}});
       },
       {},
       "zeta=x+y&csrfmiddlewaretoken=a%2Bb%26c",
       "application/x-www-form-urlencoded"},
      {"RawBytesUntyped", "PUT", [binary](auto&) { return Body::bytes(binary); }, {}, binary, std::nullopt},
      {"RawBytesTyped",
       "POST",
       [binary](auto&) { return Body::bytes(binary, "application/octet-stream"); },
       {},
       binary,
       "application/octet-stream"},
      {"FileRange",
       "PUT",
       [](const std::filesystem::path& path) {
         // {path, 100, 300} means 300 bytes starting at offset 100, as the expected substr(100,
         // 300) shows.
         return Body::file({path, 100, 300}, "application/octet-stream");
       },
       {},
       patternBytes(1000).substr(100, 300),
       "application/octet-stream"},
      {"NoBodyPost", "POST", [](auto&) { return Body(); }, {}, "", std::nullopt},
  };
}

// Case names must be valid test name characters, which is why they contain no spaces.
INSTANTIATE_TEST_SUITE_P(Kinds, HttpClientBody, ::testing::ValuesIn(bodyCases()),
                         [](const auto& testCase) { return testCase.param.name; });

TEST(HttpClientWire, MultipartPartsArriveInOrderWithNamesTypesAndBytes) {
  const ScratchFile file(patternBytes(5000));
  TestHttpServer server(echo);
  HttpClient client;
  // A file part given bytes and no type is sent as application/octet-stream. The FileRange part
  // reads 1000 bytes from offset 4000.
  client.post(server.url("/upload"), Body::multipart({
                                         Part::field("uid", "u1"),
                                         Part::field("filename", "a \"quoted\" é.bin"),
                                         Part::file("file", "3", patternBytes(5000).substr(1000, 2000)),
                                         Part::file("range", "r.bin", FileRange{file.path, 4000, 1000}, "text/plain"),
                                     }));
  const auto request = server.requests().at(0);
  // parseMultipart takes the boundary from the request's Content-Type.
  const auto parts = parseMultipart(request.header("Content-Type").value_or(""), request.body);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].name, "uid");
  EXPECT_EQ(parts[0].content, "u1");
  // A plain field part carries no filename.
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "filename");
  // Quotes and non-ASCII in a field's value come back unchanged.
  EXPECT_EQ(parts[1].content, "a \"quoted\" é.bin");
  EXPECT_EQ(parts[2].name, "file");
  EXPECT_EQ(parts[2].filename, "3");
  EXPECT_EQ(parts[2].contentType, "application/octet-stream");
  EXPECT_EQ(parts[2].content, patternBytes(5000).substr(1000, 2000));
  EXPECT_EQ(parts[3].filename, "r.bin");
  EXPECT_EQ(parts[3].contentType, "text/plain");
  EXPECT_EQ(parts[3].content, patternBytes(5000).substr(4000, 1000));
}

TEST(HttpClientWire, LargePutSendsNoExpectHeader) {
  const std::string data = patternBytes(3 * 1024 * 1024);
  const ScratchFile file(data);
  TestHttpServer server(echo);
  HttpClient client;
  // The 3 MiB upload must not wait for a "100 Continue" reply, so no Expect header may be sent.
  client.put(server.url(), Body::file({file.path, 0, data.size()}),
             {.headers = {{"Content-Type", "application/octet-stream"}, {"X-Upload-Chunk-Index", "1"}}});
  const auto request = server.requests().at(0);
  EXPECT_FALSE(request.header("Expect"));
  EXPECT_EQ(request.body.size(), data.size());
  // EXPECT_TRUE on == keeps a 3 MiB mismatch out of the failure message.
  EXPECT_TRUE(request.body == data);
}

TEST(HttpClientWire, FileRangeThatCannotBeReadFailsAsAFileError) {
  const ScratchFile file("short");
  TestHttpServer server(echo);
  HttpClient client;
  // A missing file fails with std::system_error before any connection is made.
  EXPECT_THROW(client.put(server.url(), Body::file({file.path.string() + ".missing", 0, 10})), std::system_error);
  EXPECT_EQ(server.connections(), 0);
  // The file is shorter than the range: noticed while sending, reported as the file's fault.
  EXPECT_THROW(client.put(server.url(), Body::file({file.path, 2, 10})), std::system_error);
}

// ---------------------------------------------------------------------------
// Sessions and connections
// ---------------------------------------------------------------------------

TEST(HttpClientSession, CookiesOfOneClientGoBackWithItsLaterRequests) {
  TestHttpServer server([](const ReceivedRequest& request, Responder& out) {
    // /login sets a cookie; every other path answers with the Cookie header it received, or
    // "none".
    if (request.target == "/login")
      out.respond(200, "<form>", {{"Set-Cookie", "csrftoken=abc123; Path=/"}});
    else
      out.respond(200, request.header("Cookie").value_or("none"));
  });
  HttpClient session;
  session.get(server.url("/login"));
  // The cookie that /login set goes back on the next request from the same client.
  EXPECT_EQ(session.post(server.url("/login/post"), Body::form({{"a", "1"}})).body, "csrftoken=abc123");
  HttpClient other;
  // A second client keeps cookies of its own, so it gets none of the first client's.
  EXPECT_EQ(other.get(server.url("/check")).body, "none");
  // With keepCookies false, a Set-Cookie is not kept for later requests.
  HttpClient cookieless({.keepCookies = false});
  cookieless.get(server.url("/login"));
  EXPECT_EQ(cookieless.get(server.url("/check")).body, "none");
}

TEST(HttpClientSession, RequestsInARowShareOneConnection) {
  TestHttpServer server(echo);
  HttpClient client;
  client.get(server.url("/a"));
  client.post(server.url("/b"), Body::json(nlohmann::json{{"k", 1}}));
  client.get(server.url("/c"));
  EXPECT_EQ(server.requests().size(), 3u);
  // Three requests, a POST among them, reuse one kept-alive connection.
  EXPECT_EQ(server.connections(), 1);
}

// Six threads share one client. Each answer is held back 50 ms, so the requests overlap, and each
// must get the answer to its own target.
TEST(HttpClientSession, ConcurrentRequestsEachGetAnAnswer) {
  TestHttpServer server([](const ReceivedRequest& request, Responder& out) {
    out.pause(50ms);
    out.respond(200, request.target);
  });
  HttpClient client;
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < 6; ++i)
    answers.push_back(
        std::async(std::launch::async, [&, i] { return client.get(server.url("/" + std::to_string(i))).body; }));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(answers[i].get(), "/" + std::to_string(i));
}

// ---------------------------------------------------------------------------
// Where connections go: TVX_CONNECT_TO and SSL_CERT_FILE
// ---------------------------------------------------------------------------

TEST(HttpClientRouting, ConnectToSendsANamedHostToLoopback) {
  TestHttpServer server(echo);
  ScopedEnv env({{"TVX_CONNECT_TO", "service.test:80:127.0.0.1:" + std::to_string(server.port())}});
  HttpClient client;
  // service.test on port 80 is sent to the loopback server, while the Host header keeps the name
  // from the URL.
  EXPECT_EQ(client.get("http://service.test/api/x").body, "GET /api/x");
  EXPECT_EQ(server.requests().at(0).header("Host"), "service.test");
}

TEST(HttpClientRouting, TlsTrustsOnlyTheCertificatesOfSslCertFile) {
  TestHttpServer server(echo, {.tls = true});
  const std::string url = "https://relay.test:" + std::to_string(server.port()) + "/probe";
  ScopedEnv env({{"TVX_CONNECT_TO", "relay.test::127.0.0.1:"}, {"SSL_CERT_FILE", testCA().caFile.string()}});
  HttpClient client;
  EXPECT_EQ(client.get(url).body, "GET /probe");

  // With the variable unset, a new client does not know the test CA, so the handshake fails
  // without a time-out.
  env.set("SSL_CERT_FILE", std::nullopt);
  HttpClient untrusting;
  try {
    untrusting.get(url);
    FAIL() << "an unknown certificate was accepted";
  } catch (const net::TransportError& e) {
    EXPECT_FALSE(e.timedOut());
  }
}

TEST(HttpClientErrors, RequestsThatCannotBeMadeAreNoConnectionErrors) {
  const ScratchFile file("local secret");
  TestHttpServer server(echo);
  HttpClient client;
  // protocols = "https" limits this client to https, so the plain-http server URL is refused.
  HttpClient httpsOnly({.protocols = "https"});
  // A relative endpoint ("upload") where an absolute URL belongs: the caller's mistake, not the network's.
  const std::vector<std::function<void()>> attempts = {
      [&] { client.get("file://" + file.path.string()); },
      [&] { client.get("upload"); },
      [&] { httpsOnly.get(server.url()); },
      [&] {
        // A CR LF in a value would start a new header line.
        client.get(server.url(), {.headers = {{"X-Evil", "a\r\nInjected: yes"}}});
      },
      [&] {
        // A colon in a header name is refused.
        client.get(server.url(), {.headers = {{"Bad:Name", "x"}}});
      },
  };
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      attempts[i]();
      ADD_FAILURE() << "accepted";
    } catch (const ConnectionError& e) {
      ADD_FAILURE() << "reported as a connection failure: " << e.what();
    } catch (const net::InvalidRequestError&) {
    }
  }
  // None of the attempts reached the server.
  EXPECT_EQ(server.connections(), 0);
}

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

// Sends the head, then `count` bytes 200 ms apart: slow, but moving.
TestHttpServer::Handler trickle(int count) {
  // trickle(15) takes about 15 × 200 ms = 3 s in all.
  return [count](const ReceivedRequest&, Responder& out) {
    out.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(count) + "\r\n\r\n");
    for (int i = 0; i < count; ++i) {
      out.pause(200ms);
      out.send("x");
    }
  };
}

// Sends the head and a few bytes, then nothing for a long time.
void stall(const ReceivedRequest&, Responder& out) {
  // The head announces 100 bytes, but only 3 follow.
  out.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
  out.pause(20s);
}

TEST(HttpClientLimits, SlowButMovingTransferOutlastsTheConnectAndLowSpeedLimits) {
  TestHttpServer server(trickle(15));
  // libcurl samples the speed once a second: a window of one second could catch a sample taken
  // before the first byte.
  HttpClient client({.limits = {.connect = 300ms, .lowSpeed = net::LowSpeedLimit{1, 2s}}});
  try {
    EXPECT_EQ(client.get(server.url()).body, std::string(15, 'x'));
  } catch (const net::TransportError& e) {
    FAIL() << e.what();
  }
}

struct CutCase {
  std::string name;
  net::Limits limits;
  bool blackHole;  // the connection never comes up
  // Upper bound on how long the request may take before it times out.
  std::chrono::milliseconds within;
};

void PrintTo(const CutCase& c, std::ostream* out) { *out << c.name; }

class HttpClientCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(HttpClientCut, EndsInATimeOut) {
  const auto& c = GetParam();
  // The black-hole cases still start a server, but the request goes to hole.port() instead.
  TestHttpServer server(c.blackHole ? trickle(5) : TestHttpServer::Handler(stall));
  BlackHole hole;
  const std::string url = c.blackHole ? "http://127.0.0.1:" + std::to_string(hole.port()) + "/" : server.url();
  HttpClient client({.limits = c.limits});
  const auto started = Clock::now();
  try {
    client.get(url);
    FAIL() << "no time-out";
  } catch (const net::TransportError& e) {
    EXPECT_TRUE(e.timedOut()) << e.what();
    EXPECT_EQ(e.code(), 28);  // CURLE_OPERATION_TIMEDOUT
  }
  // within bounds how long the limit took to end the request.
  EXPECT_LT(Clock::now() - started, c.within);
}

// A stalled peer is cut by the low-speed limit of 1 byte a second over 1 s, and a slow one by the
// 500 ms total. The never-connected case sets a 60 s low-speed window, so only the 300 ms connect
// limit can end it in time.
INSTANTIATE_TEST_SUITE_P(
    Limits, HttpClientCut,
    ::testing::Values(CutCase{"StalledPeerByLowSpeed", {.lowSpeed = net::LowSpeedLimit{1, 1s}}, false, 10s},
                      CutCase{"SlowPeerByTotal", {.total = 500ms}, false, 2s},
                      CutCase{
                          "ConnectionNeverUp", {.connect = 300ms, .lowSpeed = net::LowSpeedLimit{1, 60s}}, true, 2s}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(HttpClientLimits, RequestLimitsReplaceTheClientsOneByOne) {
  TestHttpServer server(trickle(5));
  HttpClient client({.limits = {.connect = 5s, .total = 200ms}});
  // The request's total of 10 s replaces the client's 200 ms, while the client's connect limit
  // stays. That lets the 1 s trickle finish.
  EXPECT_EQ(client.get(server.url(), {.limits = {.total = 10s}}).body, "xxxxx");
  // Without a request limit, the client's 200 ms total cuts the same trickle.
  EXPECT_THROW(client.get(server.url()), net::TransportError);
}

// A hostile answer: the status line, `headers` (one "Name: value\r\n" each, without a length),
// then `body` sent again and again until the client goes, the connection closing the body.
TestHttpServer::Handler flood(int status, std::string headers, std::string body) {
  return [status, headers, body](const ReceivedRequest&, Responder& out) {
    // "Connection: close" and the missing Content-Length make the body last until the connection
    // ends.
    out.send("HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + headers);
    // The blank line that ends the head is sent only when there is a body. With an empty body the
    // headers repeat, so the head never ends.
    if (!body.empty()) out.send("\r\n");
    // Bounded all the same: a client that reads on for ever fails the test, not the machine.
    for (int i = 0; i < 4096; ++i) out.send(body.empty() ? headers : body);
  };
}

struct CapCase {
  std::string name;
  TestHttpServer::Handler server;
  long status;       // of the answer returned; 0: the request fails
  std::size_t kept;  // bytes of the body returned
};

void PrintTo(const CapCase& c, std::ostream* out) { *out << c.name; }

class HttpClientCap : public ::testing::TestWithParam<CapCase> {};

// An endless answer at loopback speed grew the body without bound (gigabytes within seconds):
// the caps end it as soon as it passes them.
TEST_P(HttpClientCap, AnAnswerPastItsLimitIsCutOrRefused) {
  const auto& c = GetParam();
  TestHttpServer server(c.server);
  // answerBytes caps the body of a successful answer and errorAnswerBytes the body of an error
  // answer. A success answer over its cap is refused; an error page is cut to 100 bytes and still
  // returned.
  HttpClient client({.limits = {.total = 10s, .answerBytes = 1000, .errorAnswerBytes = 100}});
  try {
    const auto response = client.get(server.url("/answer"));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body.size(), c.kept);
  } catch (const net::TransportError& e) {
    EXPECT_EQ(c.status, 0) << e.what();
    EXPECT_FALSE(e.timedOut()) << e.what();
    // The error text names the method and URL and says that the answer was too long.
    EXPECT_NE(std::string(e.what()).find("GET http://127.0.0.1:"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(" longer than "), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Limits, HttpClientCap,
    ::testing::Values(
        CapCase{"WithinTheLimit",
                [](const ReceivedRequest&, Responder& out) { out.respond(200, std::string(1000, 'x')); }, 200, 1000},
        CapCase{"OneByteTooMany",
                [](const ReceivedRequest&, Responder& out) { out.respond(200, std::string(1001, 'x')); }, 0, 0},
        CapCase{"EndlessAnswer", flood(200, "", std::string(65536, 'x')), 0, 0},
        CapCase{"EndlessErrorPageIsCut", flood(500, "", std::string(65536, 'x')), 500, 100},
        CapCase{"ShortErrorPageIsWhole",
                [](const ReceivedRequest&, Responder& out) { out.respond(404, R"({"message": "gone"})"); }, 404, 19},
        CapCase{"EndlessHeaders", flood(200, "X-Filler: " + std::string(1000, 'x') + "\r\n", ""), 0, 0}),
    [](const auto& testCase) { return testCase.param.name; });

TEST(HttpClientErrors, AnAnswerNestedTooDeeplyIsNoJson) {
  // Two hundred thousand levels of "[" once took the whole stack of whoever read the answer.
  TestHttpServer server([](const ReceivedRequest& request, Responder& out) {
    // The allowed maximum depth MAX_EXTERNAL_JSON_DEPTH still parses. 200000 levels raise
    // parse_error from json() and from orderedJson().
    const std::size_t depth = request.target == "/deep" ? 200'000 : MAX_EXTERNAL_JSON_DEPTH;
    out.respond(200, std::string(depth, '[') + std::string(depth, ']'));
  });
  HttpClient client;
  EXPECT_THROW((void)client.get(server.url("/deep")).json(), nlohmann::json::parse_error);
  EXPECT_THROW((void)client.get(server.url("/deep")).orderedJson(), nlohmann::json::parse_error);
  EXPECT_TRUE(client.get(server.url("/as-deep-as-allowed")).json().is_array());
}

// ---------------------------------------------------------------------------
// Cancellation
// ---------------------------------------------------------------------------

struct CancelCase {
  std::string name;
  std::string phase;  // "connect", "answer", "upload"
};

void PrintTo(const CancelCase& c, std::ostream* out) { *out << c.name; }

class HttpClientCancel : public ::testing::TestWithParam<CancelCase> {};

TEST_P(HttpClientCancel, AnotherThreadEndsTheRequestAtOnce) {
  const auto& phase = GetParam().phase;
  // "upload": the server takes the head and never reads the body, so the sender fills its buffers.
  TestHttpServer server(stall, {.readBodies = phase != "upload"});
  BlackHole hole;
  CancelToken cancel;
  const net::Request request{
      .method = "PUT",
      .url = phase == "connect" ? "http://127.0.0.1:" + std::to_string(hole.port()) + "/" : server.url(),
      .body = phase == "upload" ? Body::bytes(patternBytes(64 * 1024 * 1024)) : Body(),
      .options = {.cancel = cancel}};
  auto canceller = std::async(std::launch::async, [&] {
    // Until the request is under way: connecting, or taken in by the server.
    eventually([&] { return phase == "connect" || !server.requests().empty(); });
    // The extra 300 ms puts the request well into its phase before it is cancelled.
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
    return Clock::now();
  });
  HttpClient client;
  EXPECT_THROW(client.send(request), net::CancelledError);
  const auto ended = Clock::now();
  // Without the wake-up, libcurl looks at the progress callback about once a second when idle.
  EXPECT_LT(ended - canceller.get(), 300ms);
  // Only the connect phase ends before the server has the request.
  EXPECT_EQ(server.requests().size(), phase == "connect" ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Phases, HttpClientCancel,
                         ::testing::Values(CancelCase{"WhileConnecting", "connect"},
                                           CancelCase{"WhileWaitingForTheAnswer", "answer"},
                                           CancelCase{"WhileUploading", "upload"}),
                         [](const auto& testCase) { return testCase.param.name; });

TEST(HttpClientCancel, CancelledTokenSendsNothingAndTheClientCarriesOn) {
  TestHttpServer server(echo);
  HttpClient client;
  CancelToken cancel;
  // Cancelled before sending: the request never connects, and the same client still works
  // afterwards.
  cancel.cancel();
  EXPECT_THROW(client.get(server.url(), {.cancel = cancel}), net::CancelledError);
  EXPECT_EQ(server.connections(), 0);
  EXPECT_EQ(client.get(server.url()).status, 200);
}

// ---------------------------------------------------------------------------
// Answers and errors
// ---------------------------------------------------------------------------

TEST(HttpClientErrors, RefusedConnectionIsATransportErrorAndAConnectionError) {
  HttpClient client;
  // The query holds "secret", which must not appear in the error text.
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x?token=secret";
  try {
    client.get(url);
    FAIL() << "no error";
  } catch (const ConnectionError& e) {
    // The same error must also be a TransportError carrying libcurl's code.
    const auto* transport = dynamic_cast<const net::TransportError*>(&e);
    ASSERT_NE(transport, nullptr);
    EXPECT_EQ(transport->code(), 7);  // CURLE_COULDNT_CONNECT
    EXPECT_FALSE(transport->timedOut());
    EXPECT_NE(std::string(e.what()).find("GET http://127.0.0.1:"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
  }
}

TEST(HttpClientErrors, StatusCheckAndJsonDecoding) {
  TestHttpServer server([](const ReceivedRequest& request, Responder& out) {
    if (request.target == "/json")
      out.respond(200, R"({"success": true, "chunkSize": 5})");
    else if (request.target.starts_with("/html"))
      out.respond(200, "<html>login</html>");
    else
      out.respond(404, R"({"message": "no such upload"})");
  });
  HttpClient client;
  // raiseForStatus returns the response on success, so json() can follow it in the same
  // expression.
  EXPECT_EQ(client.get(server.url("/json")).raiseForStatus().json()["chunkSize"], 5);

  const auto html = client.get(server.url("/html?t=1"));
  try {
    (void)html.json();
    FAIL() << "HTML decoded as JSON";
  } catch (const nlohmann::json::parse_error& e) {
    // The parse error's text names the method and the URL of the request whose answer failed.
    EXPECT_NE(std::string(e.what()).find("GET http://127.0.0.1:" + std::to_string(server.port()) + "/html"),
              std::string::npos)
        << e.what();
  }

  const auto missing = client.get(server.url("/missing"));
  // A 404 is returned as a response; only raiseForStatus turns it into an error.
  EXPECT_FALSE(missing.ok());
  try {
    missing.raiseForStatus();
    FAIL() << "404 passed the status check";
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 404);
    // HttpStatusError keeps the response, so the error body is still readable.
    EXPECT_EQ(e.response().json()["message"], "no such upload");
  }
}

}  // namespace
}  // namespace tvx::test
