// The kinds that add-ons derive at run time: a kind is a factory that makes the object of one
// share (a tunnel runner, the request handler of one connection, the WebRTC manager), and an
// add-on derives a new kind from the one it is given by wrapping that factory.
//
// They are declared here, with their classes only named, so that the feature manager of core can
// take and return them; tunnel/TunnelRunner.h and server/Server.h define the classes and the
// helpers that make and derive kinds (tunnelRunnerClassOf, handlerClassOf, deriveHandlerClass).
// Any thread may copy and call a kind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/Progress.h"

namespace tvx {

class TunnelRunner;
class DownloadHandler;
class Server;
class Connection;
class WebRTCManagerInterface;

// Makes a runner for a file of the given size.
using TunnelRunnerFactory = std::function<std::unique_ptr<TunnelRunner>(std::uint64_t fileSize)>;

// Makes the handler of one connection.
using DownloadHandlerClass = std::function<std::unique_ptr<DownloadHandler>(Server& server, Connection& connection)>;

// Makes the share's WebRTC manager. The download callback is the server's doAfterDownload; the
// logger callback is flushPrint.
using DownloadCallback = std::function<void()>;
using WebRTCManagerClass = std::function<std::shared_ptr<WebRTCManagerInterface>(LoggerCallback loggerCallback,
                                                                                 DownloadCallback downloadCallback)>;

}  // namespace tvx
