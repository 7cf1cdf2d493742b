/*
 * Splits a byte stream into NUL-terminated frames and refuses any frame longer than
 * MAX_FRAME_LENGTH. A refused frame is dropped through its NUL even when that NUL comes in a later
 * append, with discarding_ carrying the drop across calls. Also turns messages into and out of
 * JSON text and recognises heartbeats.
 */
#include "tunnel/Frame.h"

#include "core/codec/SpacedJson.h"

namespace tvx {

// idx is the NUL's position, or the buffered size when no NUL had come yet.
FrameTooLarge::FrameTooLarge(std::size_t idx)
    : std::runtime_error("Frame exceeded MAX_FRAME_LENGTH: " + std::to_string(idx)), index(idx) {}

FrameDecodeError::FrameDecodeError(const std::string& what, std::string raw)
    : std::runtime_error(what), frame(std::move(raw)) {}

void FrameBuffer::append(std::string_view bytes) {
  buffer_.append(bytes);
  // While discarding, new bytes are consumed up to and including the NUL. With no NUL they are all
  // cleared, so a huge refused frame never piles up.
  if (discarding_) dropThroughDelimiter();
}

void FrameBuffer::dropThroughDelimiter() {
  const auto idx = buffer_.find('\0');
  if (idx == std::string::npos) {
    buffer_.clear();
    discarding_ = true;
    return;
  }
  buffer_.erase(0, idx + 1);
  discarding_ = false;
}

bool FrameBuffer::ready() const { return buffer_.find('\0') != std::string::npos || buffer_.size() > MAX_FRAME_LENGTH; }

std::optional<std::string> FrameBuffer::next() {
  const auto idx = buffer_.find('\0');
  if (idx == std::string::npos) {
    // The NUL can only come at an index >= size(); past the limit that frame is refused now
    // rather than after an unbounded amount of input.
    if (buffer_.size() > MAX_FRAME_LENGTH) {
      const auto size = buffer_.size();
      dropThroughDelimiter();
      throw FrameTooLarge(size);
    }
    return std::nullopt;
  }
  // idx is the frame's length: with the limit at 256, a NUL at index 256 passes and one at 257 is
  // refused.
  if (idx > MAX_FRAME_LENGTH) {
    dropThroughDelimiter();
    throw FrameTooLarge(idx);
  }
  std::string frame = buffer_.substr(0, idx);
  // idx + 1 also removes the NUL, so the next frame starts at index 0.
  buffer_.erase(0, idx + 1);
  return frame;
}

std::string FrameBuffer::take() {
  std::string rest;
  // The swap leaves buffer_ empty, so the stream's following bytes are not read as frames again.
  rest.swap(buffer_);
  return rest;
}

std::string encodeMessage(const nlohmann::json& message) { return spacedJson(message); }

nlohmann::json decodeMessage(const std::string& frame) {
  try {
    return nlohmann::json::parse(frame);
  } catch (const nlohmann::json::exception& e) {
    throw FrameDecodeError(e.what(), frame);
  }
}

bool isHeartbeat(const nlohmann::json& message) {
  if (message.is_string()) return message.get_ref<const std::string&>() == "Heartbeat";
  return message.is_object() && message.contains("Heartbeat");
}

const nlohmann::json* messageValue(const nlohmann::json& message, const char* type) {
  if (!message.is_object()) return nullptr;
  const auto it = message.find(type);
  return it == message.end() ? nullptr : &*it;
}

}  // namespace tvx
