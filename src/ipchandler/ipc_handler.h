// The module's client of the host's inter-process messaging (client id 0xD60000). The host
// sets and asks for the feature switch and reports its message-center window through it.
#pragma once

#include <string>

#include "hostapi/ipc_message.h"

namespace Velmora {

class IPCHandler : public IPCMessageClient {
public:
    static constexpr int kClientId = 0xD60000;
    static constexpr int kMsgSetSwitchState = 0xD60001;     // host to module: "0" or "1"
    static constexpr int kMsgGetSwitchState = 0xD60002;     // host to module: query
    static constexpr int kMsgSwitchStateReply = 0xD60003;   // module to host: 4 bytes LE
    static constexpr int kMsgMessageCenterState = 0xB0027;  // host to module: first byte 1 shown

    // The one handler of the process; the first call joins the IPC system. Any thread.
    static IPCHandler& GetInstance();

    // Registers the three callbacks; always true. Host thread (plug-in Init).
    bool Init();
    void InitIpcClient();
    void UnInitIpcClient();

    // Callbacks, on the IPC delivery thread.
    void OnSwitchStateChange(TagIPCMessageItem& item);
    void OnGetSwitchState(TagIPCMessageItem& item);
    void OnMessageCenterUIStateChange(TagIPCMessageItem& item);

    // Posts one message from this client; false for a negative length or null data, or
    // when the post fails.
    bool SendIPCMsg(int targetId, int messageId, int messageParam, int dataLength, char* data);

    // Reads a switch text as the host's runtime reads a number (leading blanks, an
    // optional sign, the digits that follow; no digits is 0) into a 32-bit unsigned
    // state, a negative number wrapping as it does there. False when the number lies
    // outside the 32-bit range (below -2^31 or above 2^32-1): it is no state at all.
    static bool ParseSwitchText(const std::string& text, unsigned int& state);

private:
    IPCHandler();
    ~IPCHandler() override;
};

}  // namespace Velmora
