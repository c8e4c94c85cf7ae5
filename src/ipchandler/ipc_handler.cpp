/*
 * Connects the host's inter-process messages to the switch and message-center managers. Init
 * registers one callback per message id; each callback checks or reads its payload and passes a
 * plain value on, and a switch query is answered to the client that asked. The callbacks run on
 * the IPC delivery thread and hold a pointer to this handler, so they are unregistered when it is
 * destroyed.
 */
#include "ipchandler/ipc_handler.h"

#include <cstdint>
#include <cstring>

#include "database/velmora_database.h"
#include "velmoramgr/velmora_switch_mgr.h"
#include "velmoramgr/velmoras_mgr.h"
#include "velmoramgrui/message_center_ui_status_mgr.h"
#include "velmoramgrui/velmora_ui_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

IPCHandler& IPCHandler::GetInstance() {
    static IPCHandler instance;
    return instance;
}

IPCHandler::IPCHandler() : IPCMessageClient(kClientId, false, false) {
    // Everything a host message can reach is built before this handler, so static
    // destruction takes it down only after the handler has left the IPC system.
    (void)VelmoraDatabase::GetInstance();
    (void)VelmoraUIMgr::GetInstance();
    (void)VelmorasMgr::GetInstance();
    (void)VelmoraSwitchMgr::GetInstance();
    (void)MessageCenterUIStatusMgr::GetInstance();
}

IPCHandler::~IPCHandler() { UnInitIpcClient(); }

bool IPCHandler::Init() {
    InitIpcClient();
    return true;
}

void IPCHandler::InitIpcClient() {
    VELMORA_LOG(WARN, "[Velmora] IPCHandler::InitIpcClient()");
    // The lambdas capture this without owning it; UnInitIpcClient has to remove them before the
    // object goes away.
    RegisterMessageCallback(kMsgSetSwitchState, [this](TagIPCMessageItem& item) { OnSwitchStateChange(item); });
    RegisterMessageCallback(kMsgGetSwitchState, [this](TagIPCMessageItem& item) { OnGetSwitchState(item); });
    RegisterMessageCallback(kMsgMessageCenterState,
                            [this](TagIPCMessageItem& item) { OnMessageCenterUIStateChange(item); });
}

void IPCHandler::UnInitIpcClient() {
    VELMORA_LOG(WARN, "[Velmora] IPCHandler::UnInitIpcClient");
    UnRegisterMessageCallbackAll();
}

// Reading stops at the first character that does not fit: " 1x" gives 1, while "abc" and an empty
// text give 0 and still count as success. state is left untouched when the result is false.
bool IPCHandler::ParseSwitchText(const std::string& text, unsigned int& state) {
    std::size_t i = 0;
    // The range from tab to carriage return covers the codes 9 to 13, the C locale's blanks other
    // than the space.
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    // One sign is taken; in "--1" the second one ends the number, which leaves 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Magnitudes beyond 2^32 are all equally out of range; stop counting there.
    constexpr std::uint64_t kCap = 0x100000000ULL;
    std::uint64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0');
        // Without this limit a long run of digits would overflow 64 bits and could come back into
        // range. Once above the cap, ten times the value is above it too, so the number stays out
        // of range to the last digit.
        if (magnitude > kCap) {
            magnitude = kCap + 1;
        }
    }
    if (negative) {
        // -2147483648 is still accepted, -2147483649 is not.
        if (magnitude > 0x80000000ULL) {
            return false;
        }
        // Unsigned subtraction wraps by definition: "-1" becomes 4294967295.
        state = static_cast<unsigned int>(0u - static_cast<unsigned int>(magnitude));
        return true;
    }
    // The cap itself, 4294967296, is caught here as well.
    if (magnitude > 0xFFFFFFFFULL) {
        return false;
    }
    state = static_cast<unsigned int>(magnitude);
    return true;
}

void IPCHandler::OnSwitchStateChange(TagIPCMessageItem& item) {
    VELMORA_LOG(DEBUG, "[Velmora] IPCHandler::OnSwitchStateChange()");
    // A negative length must stop here, since converted to std::size_t below it would become a
    // huge limit.
    if (item.data == nullptr || item.dataLength <= 0) {
        VELMORA_LOG(ERROR, "Invalid IPC msg.");
        return;
    }
    // Up to the first NUL, never past the payload.
    const std::size_t limit = static_cast<std::size_t>(item.dataLength);
    const void* nul = std::memchr(item.data, '\0', limit);
    // The bytes '1' and NUL give "1"; a payload without a NUL is taken whole, and one that starts
    // with a NUL gives an empty text, which parses as 0.
    const std::size_t length = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - item.data) : limit;
    const std::string text(item.data, length);
    VELMORA_LOG(WARN, "[Velmora] Msg recv is " << text);
    unsigned int state = 0;
    if (!ParseSwitchText(text, state)) {
        // Wrapping such a number could turn it into 0 or 1 and switch for real.
        VELMORA_LOG(ERROR, "Invalid Velmora switch state.");
        return;
    }
    // Any 32-bit value can arrive here, not just 0 and 1.
    VelmoraSwitchMgr::GetInstance().OnSwitchStateChange(state);
}

void IPCHandler::OnGetSwitchState(TagIPCMessageItem& item) {
    VELMORA_LOG(DEBUG, "[Velmora] IPCHandler::GetSwitchState()");
    const bool on = VelmoraSwitchMgr::GetInstance().GetSwitchState();
    // The state as a 32-bit little-endian number.
    char reply[4] = {static_cast<char>(on ? 1 : 0), 0, 0, 0};
    // The sender of the query becomes the target of the reply; when the switch is on, the bytes
    // are 1, 0, 0, 0.
    SendIPCMsg(item.sourceId, kMsgSwitchStateReply, 0, static_cast<int>(sizeof(reply)), reply);
}

void IPCHandler::OnMessageCenterUIStateChange(TagIPCMessageItem& item) {
    if (item.data == nullptr || item.dataLength < 1) {
        VELMORA_LOG(ERROR, "[Velmora] OnMessageCenterUIStateChange, invalid message.");
        return;
    }
    // This is a binary byte, not text: the character '1' has the code 49 and would count as
    // closed.
    const bool isOpen = static_cast<unsigned char>(item.data[0]) == 1;
    VELMORA_LOG(WARN, "[Velmora] msg Center Show :" << isOpen);
    MessageCenterUIStatusMgr::GetInstance().OnMsgCenterStatusChange(isOpen);
}

bool IPCHandler::SendIPCMsg(int targetId, int messageId, int messageParam, int dataLength, char* data) {
    // Null data is refused even with length 0, so a caller with nothing to send still needs a
    // valid pointer.
    if (dataLength < 0 || data == nullptr) {
        VELMORA_LOG(ERROR, "[Velmora] invalid ipc message.");
        return false;
    }
    TagIPCMessageItem item;
    item.targetId = targetId;
    item.sourceId = kClientId;
    item.messageId = messageId;
    item.messageParam = messageParam;
    item.reserved1 = 0;
    item.reserved2 = 0;
    item.dataLength = 0;
    item.data = nullptr;
    item.reservedFlag = false;
    // A message of length 0 goes out with a null data pointer, whatever pointer the caller passed.
    if (dataLength >= 1) {
        item.data = data;
        item.dataLength = dataLength;
    }
    return PostIPCMessage(item);
}

}  // namespace Velmora
