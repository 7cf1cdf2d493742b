// The error reports' way out: sentry::Transport on the program's HTTP client. The program sets
// it at start-up: sentry::setTransportFactory(net::makeSentryTransport).
//
// Threads: as sentry::Transport (send on the reporting worker, cancel from any thread).
#pragma once

#include <memory>

#include "core/Sentry.h"

namespace tvx::net {

// Connecting may take 3 s and the whole post 10 s; no cookies, no User-Agent.
std::unique_ptr<sentry::Transport> makeSentryTransport();

}  // namespace tvx::net
