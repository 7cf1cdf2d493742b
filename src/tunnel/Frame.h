// Bore protocol framing: the UTF-8 text of one JSON value followed by a NUL byte.
// Kept free of Boost.Asio so that the frame reader can be fuzzed on its own.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tvx {

inline constexpr std::size_t MAX_FRAME_LENGTH = 256;
inline constexpr std::size_t FRAME_READ_SIZE = 1024;  // bytes taken from the connection per read

class FrameTooLarge : public std::runtime_error {
 public:
  explicit FrameTooLarge(std::size_t index);
  std::size_t index;
};

class FrameDecodeError : public std::runtime_error {
 public:
  FrameDecodeError(const std::string& what, std::string frame);
  std::string frame;
};

// Bytes read but not yet returned as frames.
class FrameBuffer {
 public:
  void append(std::string_view bytes);
  // True when next() would return a frame or throw without needing more bytes.
  bool ready() const;
  // The next frame (without its NUL), or nullopt when more bytes are needed. Throws
  // FrameTooLarge when the NUL lies beyond MAX_FRAME_LENGTH. Without a NUL the buffer never
  // grows past MAX_FRAME_LENGTH + 1 bytes: the frame is already known to be too long then.
  // A refused frame is dropped (through its NUL, however late that comes), so that the
  // stream goes on with the frame after it instead of failing on the same bytes forever.
  std::optional<std::string> next();
  // Bytes after the last returned frame (a peer may send payload right behind a frame).
  std::string take();
  std::size_t size() const { return buffer_.size(); }

 private:
  void dropThroughDelimiter();
  std::string buffer_;
  bool discarding_ = false;  // inside a refused frame whose NUL has not arrived yet
};

// JSON text of a message the way the protocol's peers write it: one space after ':' and ','.
std::string encodeMessage(const nlohmann::json& message);
// Parses a frame; throws FrameDecodeError when it is not JSON.
nlohmann::json decodeMessage(const std::string& frame);

// Message helpers. A heartbeat is the bare string "Heartbeat" or an object with that member.
bool isHeartbeat(const nlohmann::json& message);
// The value of the message's member `type`, when the message is an object that has it.
const nlohmann::json* messageValue(const nlohmann::json& message, const char* type);

}  // namespace tvx
