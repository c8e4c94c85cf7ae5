// Encoding and checking of socket frames.
#include "ipc_frame.h"

#include "ipcmessage_control.h"

namespace ipcmessage {
namespace {

// That makes 30 bytes: kind at 0, integers from 1, flag at 29, payload from 30. The 4-byte length
// prefix before the body is not included.
constexpr std::size_t kPostHeader = 1 + 7 * 4 + 1;  // kind, seven integers, the flag

// Lowest byte first whatever the machine's byte order: 5 becomes 05 00 00 00.
void PutU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::int32_t GetI32(const std::uint8_t* p) {
    std::uint32_t value = 0;
    // Each byte is widened to unsigned before the shift, so a high top byte cannot overflow a
    // signed int. FF FF FF FF comes out as -1.
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return static_cast<std::int32_t>(value);
}

std::string EncodeId(FrameKind kind, std::int32_t clientId) {
    std::string out;
    // The prefix counts the kind byte and the 4-byte id but not itself, so the whole frame is 9
    // bytes.
    PutU32(out, 5);
    out.push_back(static_cast<char>(kind));
    PutU32(out, static_cast<std::uint32_t>(clientId));
    return out;
}

}  // namespace

std::size_t MaxFrameBody() { return kPostHeader + hostsim::ipc::kMaxPayloadBytes; }

std::string EncodeJoin(std::int32_t clientId) { return EncodeId(FrameKind::Join, clientId); }

std::string EncodeLeave(std::int32_t clientId) { return EncodeId(FrameKind::Leave, clientId); }

std::string EncodePost(const Message& message) {
    std::string out;
    out.reserve(4 + kPostHeader + message.payload.size());
    // With a 3-byte payload the prefix says 33 and the frame takes 37 bytes. DecodeBody reads the
    // fields at fixed offsets, so their order here must match it.
    PutU32(out, static_cast<std::uint32_t>(kPostHeader + message.payload.size()));
    out.push_back(static_cast<char>(FrameKind::Post));
    const std::int32_t fields[] = {message.targetId,
                                   message.sourceId,
                                   message.messageId,
                                   message.messageParam,
                                   message.reserved1,
                                   message.reserved2,
                                   static_cast<std::int32_t>(message.payload.size())};
    for (std::int32_t field : fields) PutU32(out, static_cast<std::uint32_t>(field));
    out.push_back(message.reservedFlag ? 1 : 0);
    out.append(message.payload.data(), message.payload.size());
    return out;
}

// Takes a body without its length prefix. On false, error holds the reason and frame may be partly
// filled, so it must not be used.
bool DecodeBody(const std::uint8_t* body, std::size_t size, Frame* frame, std::string* error) {
    if (size < 1) {
        *error = "empty frame";
        return false;
    }
    const std::uint8_t kind = body[0];
    if (kind == static_cast<std::uint8_t>(FrameKind::Join) || kind == static_cast<std::uint8_t>(FrameKind::Leave)) {
        if (size != 5) {
            *error = "join/leave frame of " + std::to_string(size) + " bytes";
            return false;
        }
        frame->kind = static_cast<FrameKind>(kind);
        frame->clientId = GetI32(body + 1);
        return true;
    }
    if (kind != static_cast<std::uint8_t>(FrameKind::Post)) {
        *error = "unknown frame kind " + std::to_string(kind);
        return false;
    }
    if (size < kPostHeader) {
        *error = "post frame of " + std::to_string(size) + " bytes";
        return false;
    }
    // p starts after the kind byte, so p[28] below is body[29], the flag.
    const std::uint8_t* p = body + 1;
    Message& m = frame->message;
    m.targetId = GetI32(p);
    m.sourceId = GetI32(p + 4);
    m.messageId = GetI32(p + 8);
    m.messageParam = GetI32(p + 12);
    m.reserved1 = GetI32(p + 16);
    m.reserved2 = GetI32(p + 20);
    const std::int32_t dataLength = GetI32(p + 24);
    const std::uint8_t flag = p[28];
    // The size check above keeps the subtraction from wrapping below zero, and the sign is tested
    // before the cast. A body of 33 bytes must declare exactly 3.
    if (dataLength < 0 || static_cast<std::size_t>(dataLength) != size - kPostHeader) {
        *error = "post frame whose dataLength " + std::to_string(dataLength) + " does not match its " +
                 std::to_string(size - kPostHeader) + " payload bytes";
        return false;
    }
    // EncodePost writes only 0 or 1, so other values mark a malformed frame.
    if (flag > 1) {
        *error = "post frame with flag byte " + std::to_string(flag);
        return false;
    }
    m.reservedFlag = flag == 1;
    // Copies the payload out, so the message doesn't depend on the caller's buffer. A 30-byte body
    // gives an empty payload.
    m.payload.assign(reinterpret_cast<const char*>(body + kPostHeader), reinterpret_cast<const char*>(body + size));
    frame->kind = FrameKind::Post;
    return true;
}

}  // namespace ipcmessage
