#include "fakes/ServiceProcess.h"

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "core/BuildSettings.h"
#include "core/Process.h"
#include "net/HttpClient.h"

namespace tvx::test {

struct ServiceProcess::State {
  mutable std::mutex mutex;
  std::string errors;  // guarded by mutex
  // Members are destroyed in reverse order, so process goes before errors and mutex, which its
  // output callback uses.
  std::optional<Process> process;
  net::HttpClient controls{
      {.limits = {.connect = std::chrono::seconds(5), .total = std::chrono::seconds(20)}, .keepCookies = false}};
};

std::string serviceXorKey() { return build::TUNNEL_SECRET_KEY; }

ServiceProcess::ServiceProcess(ServiceOptions options)
    : state_(std::make_unique<State>()), options_(std::move(options)) {
  launch();
}

ServiceProcess::~ServiceProcess() = default;

void ServiceProcess::launch() {
  Process::Options run;
  // A non-zero options_.port wins; otherwise port_ is passed, which is 0 on the first launch and
  // the reported port afterwards. For example, the first launch passes --port 0, the service
  // reports 43210, and a restart passes --port 43210.
  run.argv = {TVX_SERVICE_PYTHON, TVX_SERVICE_SCRIPT, "--port", std::to_string(options_.port ? options_.port : port_),
              "--xor-key",        serviceXorKey()};
  run.argv.insert(run.argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
  run.environment["PYTHONDONTWRITEBYTECODE"] = "1";
  run.output = Process::Output::SEPARATE;
  // The raw State pointer stays valid because State owns the process that calls this callback.
  // Only standard error is kept, and the lock pairs with errors().
  run.onOutput = [state = state_.get()](Process::Stream stream, std::string_view piece) {
    if (stream != Process::Stream::ERR) return;
    std::lock_guard lock(state->mutex);
    state->errors.append(piece);
  };
  // A test that lets go of the service wants it gone; its hanging requests go with it.
  run.terminateGrace = std::chrono::milliseconds(0);
  state_->process.emplace(std::move(run));

  // readLine gives nothing if no line arrives within startLimit. Parsing without exceptions turns
  // bad text into a discarded value, which fails the object check below.
  const auto line = state_->process->readLine(options_.startLimit);
  nlohmann::json started;
  if (line) started = nlohmann::json::parse(*line, nullptr, /*allow_exceptions=*/false);
  if (!started.is_object() || !started.value("port", nlohmann::json()).is_number_unsigned()) {
    // The Process is dropped before throwing; the message carries the start-up line, or a
    // placeholder, and the standard error so far.
    state_->process.reset();
    throw std::runtime_error("The test service did not start: " + line.value_or("(no start-up line)") + "\n" +
                             errors());
  }
  port_ = started.at("port").get<std::uint16_t>();
  // Missing keys become empty strings rather than failing the start.
  endorsementPublicKey_ = started.value("endorsementPublicKey", "");
  serverPublicKey_ = started.value("serverPublicKey", "");
}

std::string ServiceProcess::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ServiceProcess::errors() const {
  std::lock_guard lock(state_->mutex);
  return state_->errors;
}

void ServiceProcess::stop() {
  // Does nothing once stopped, so stop and restart can be called in any order and repeatedly.
  if (!state_->process) return;
  // SIGKILL gives the service no chance to clean up, as a crash would, and the wait is bounded at
  // ten seconds.
  state_->process->signal(SIGKILL);
  state_->process->wait(std::chrono::seconds(10));
  state_->process.reset();
}

// Running means a Process exists and has no exit status yet.
bool ServiceProcess::running() { return state_->process && !state_->process->exitStatus(); }

void ServiceProcess::restart() {
  stop();
  launch();
}

nlohmann::ordered_json ServiceProcess::control(const std::string& method, const std::string& name,
                                               const std::optional<nlohmann::ordered_json>& body) {
  // baseUrl uses the current port, so controls sent after a restart reach the new child.
  net::Request request{.method = method, .url = baseUrl() + "/__test__/" + name};
  if (body) request.body = net::Body::json(*body);
  const auto response = state_->controls.send(request);
  // A non-success status throws with the control's name, status and body, so a refused control
  // fails the test at the call.
  if (!response.ok())
    throw std::runtime_error("Test service control " + name + " refused (" + std::to_string(response.status) +
                             "): " + response.body);
  return response.orderedJson();
}

void ServiceProcess::setRelays(const nlohmann::ordered_json& answer) { control("POST", "tunnels", answer); }

void ServiceProcess::addFault(const nlohmann::ordered_json& fault) { control("POST", "faults", fault); }

void ServiceProcess::clearFaults() { control("POST", "faults/clear"); }

nlohmann::ordered_json ServiceProcess::registerDevice(const nlohmann::ordered_json& device) {
  return control("POST", "devices", device);
}

nlohmann::ordered_json ServiceProcess::lastLogin() { return control("GET", "code"); }

std::string ServiceProcess::webLogin(const std::string& email, const std::optional<std::string>& session,
                                     bool confirm) {
  nlohmann::ordered_json body{{"email", email}, {"confirm", confirm}};
  if (session) body["session"] = *session;
  // at throws if the answer carries no token.
  return control("POST", "web-login", body).at("token").get<std::string>();
}

std::string ServiceProcess::currentServerKey() {
  return control("GET", "keys").at("serverPublicKey").get<std::string>();
}

std::string ServiceProcess::rotateServerKey() {
  return control("POST", "server-key/rotate").at("serverPublicKey").get<std::string>();
}

void ServiceProcess::forgeServerKey(bool forge) {
  control("POST", "forge", nlohmann::ordered_json{{"enabled", forge}});
}

void ServiceProcess::handOutKeyPair(bool handOut) {
  control("POST", "key-pair", nlohmann::ordered_json{{"enabled", handOut}});
}

void ServiceProcess::omitCsrfToken(bool omit) { control("POST", "csrf", nlohmann::ordered_json{{"omitToken", omit}}); }

std::vector<nlohmann::ordered_json> ServiceProcess::requests() {
  return control("GET", "requests").at("requests").get<std::vector<nlohmann::ordered_json>>();
}

void ServiceProcess::clearRequests() { control("POST", "requests/clear"); }

// Each step is its own request and throws on refusal, which leaves the later steps undone.
void ServiceProcess::reset() {
  clearFaults();
  clearRequests();
  omitCsrfToken(false);
  forgeServerKey(false);
  handOutKeyPair(false);
  // An empty array is sent as the relay answer, not an object with a message.
  setRelays(nlohmann::ordered_json::array());
  clearReports();
}

// --- profile, usage reports, analytics ---------------------------------------------------------
void ServiceProcess::setProfileName(const std::string& email, const std::string& name) {
  control("POST", "profile", nlohmann::ordered_json{{"email", email}, {"name", name}});
}

std::vector<nlohmann::ordered_json> ServiceProcess::usageReports() {
  return control("GET", "usage").at("reports").get<std::vector<nlohmann::ordered_json>>();
}

std::vector<nlohmann::ordered_json> ServiceProcess::analyticsEvents() {
  return control("GET", "analytics").at("events").get<std::vector<nlohmann::ordered_json>>();
}

void ServiceProcess::clearReports() { control("POST", "reports/clear"); }

}  // namespace tvx::test
