// Hook layers of run-time derived kinds: an add-on wraps the download hooks of a kind it did not
// write, the HTTP request handler's (deriveHandlerClass) and the WebRTC manager's
// (deriveWebRTCManagerClass) alike, without deriving a class from it. Each layer gets the object
// and a callable that runs the hook of the kind below; calling it keeps the base behaviour (e.g.
// the download count), not calling it replaces it.
//
// Threads: layers are added while the object is being made, before it is shared; the hooks then
// run on whichever thread runs the transfer (a connection's thread, the WebRTC loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace tvx {

template <class Subject>
struct HookLayer {
  template <class Arg>
  using Hook = std::function<void(Subject& subject, Arg value, const std::function<void(Arg)>& base)>;

  // Before the first byte is sent, with the file size; PermissionDeniedError refuses the transfer.
  Hook<std::uint64_t> start;
  // After a completed transfer, with the size (HTTP: the file's; WebRTC: the bytes sent).
  Hook<std::uint64_t> post;
  // Instead of post, when the transfer failed once it had begun, with the error.
  Hook<const std::exception&> exception;
  // Once the object of the base kind exists, before it is used (a handler's routes may be added here).
  std::function<void(Subject& subject)> setup;
};

// The download hooks of a kind (Subject derives from DownloadHooks<Subject>) with the layers of
// run-time derived kinds around them, innermost first.
template <class Subject>
class DownloadHooks {
 public:
  virtual ~DownloadHooks() = default;

  // Run a hook through the layers, the last added outermost, with the kind's own hook below them
  // all. A layer without that hook passes the call straight on.
  void runStartDownloadActions(std::uint64_t size) {
    run<std::uint64_t>(&HookLayer<Subject>::start, size, [this](std::uint64_t s) { _handleStartDownloadActions(s); });
  }
  void runPostDownloadActions(std::uint64_t size) {
    run<std::uint64_t>(&HookLayer<Subject>::post, size, [this](std::uint64_t s) { _handlePostDownloadActions(s); });
  }
  void runDownloadExceptionActions(const std::exception& error) {
    run<const std::exception&>(&HookLayer<Subject>::exception, error,
                               [this](const std::exception& e) { _handleDownloadExceptionActions(e); });
  }
  // Only while the object is being made, before it is shared.
  void addHookLayer(HookLayer<Subject> layer) { layers_.push_back(std::move(layer)); }

 protected:
  // The kind's own hooks, overridden by derived classes.
  virtual void _handleStartDownloadActions(std::uint64_t size) = 0;
  virtual void _handlePostDownloadActions(std::uint64_t size) = 0;
  virtual void _handleDownloadExceptionActions(const std::exception& error) = 0;

 private:
  template <class Arg>
  void run(typename HookLayer<Subject>::template Hook<Arg> HookLayer<Subject>::*member, Arg value,
           const std::function<void(Arg)>& innermost) {
    auto& subject = static_cast<Subject&>(*this);
    std::function<void(std::size_t, Arg)> call = [&](std::size_t depth, Arg argument) {
      if (depth == 0) return innermost(argument);
      const auto& hook = layers_[depth - 1].*member;
      if (!hook) return call(depth - 1, argument);
      hook(subject, argument, [&](Arg inner) { call(depth - 1, inner); });
    };
    call(layers_.size(), value);
  }

  std::vector<HookLayer<Subject>> layers_;
};

}  // namespace tvx
