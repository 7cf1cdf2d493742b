/*
 * Sends Sentry error reports through an HttpClient that keeps no cookies and applies short connect
 * and total limits.
 */
#include "net/SentryTransport.h"

#include "net/HttpClient.h"

namespace tvx::net {

namespace {

class HttpTransport : public sentry::Transport {
 public:
  HttpTransport()
      : client_({.limits = {.connect = std::chrono::seconds(3), .total = std::chrono::seconds(10)},
                 .keepCookies = false}) {}

  void send(const sentry::Post& post) override {
    // raiseForStatus is not called, so an error status is dropped silently; only transport,
    // cancellation and request errors reach the caller.
    client_.post(post.url, Body::bytes(post.body), {.headers = post.headers, .cancel = cancel_});
  }

  void cancel() override { cancel_.cancel(); }

 private:
  HttpClient client_;
  CancelToken cancel_;
};

}  // namespace

std::unique_ptr<sentry::Transport> makeSentryTransport() { return std::make_unique<HttpTransport>(); }

}  // namespace tvx::net
