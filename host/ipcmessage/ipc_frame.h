// The socket frame: a 32-bit little-endian body length, then the body. Bodies:
//   JOIN  (1): i32 client id                       a client id became reachable there
//   LEAVE (2): i32 client id                       it is gone
//   POST  (3): i32 target, source, messageId, messageParam, reserved1, reserved2,
//              dataLength; u8 reservedFlag; dataLength payload bytes
// Every integer is little-endian. A JOIN may arrive more than once for the same id (an
// announcement can cross a newcomer's welcome); receivers treat it as idempotent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ipc_message_internal.h"

namespace ipcmessage {

enum class FrameKind : std::uint8_t { Join = 1, Leave = 2, Post = 3 };

struct Frame {
    FrameKind kind = FrameKind::Post;
    std::int32_t clientId = 0;  // Join, Leave
    Message message;            // Post
};

// Largest body accepted; a longer length prefix closes the connection.
std::size_t MaxFrameBody();

// Whole frames, length prefix included.
std::string EncodeJoin(std::int32_t clientId);
std::string EncodeLeave(std::int32_t clientId);
std::string EncodePost(const Message& message);

// Decodes one body (without its length prefix). False, with the reason, when malformed.
bool DecodeBody(const std::uint8_t* body, std::size_t size, Frame* frame, std::string* error);

}  // namespace ipcmessage
