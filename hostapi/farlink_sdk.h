// The phone-link SDK ("FarlinkSDK.dll"): carries whole messages between the PC and the
// user's phone. Every function answers 0 on success. Inbound messages and SDK log lines
// arrive on threads the SDK owns. The stand-in host's host/farlink implements it.
#pragma once

#include <cstdint>

#define FARLINK_API __attribute__((visibility("default")))

// Severity of an SDK log line.
enum LogLevel : int {
    LOG_LEVEL_INFO = 1,
    LOG_LEVEL_DEBUG = 2,
    LOG_LEVEL_WARN = 3,
    LOG_LEVEL_ERROR = 4,
};

// One message from the phone: its bytes and their length.
using HandoffMsgCallBack = int (*)(const char* data, int len);
// One SDK log line: level, tag, printf-style format and its arguments.
using HandoffLogCallBackFn = void (*)(LogLevel level, const char* tag, const char* format, ...);

extern "C++" {
FARLINK_API int Handoff_Log_Register(HandoffLogCallBackFn callback);
FARLINK_API int Handoff_Init();
FARLINK_API int Handoff_Register(const char* serviceName, std::uint32_t serviceNameLength, HandoffMsgCallBack callback);
FARLINK_API int Handoff_SendMsg(const char* data, std::uint32_t length);
FARLINK_API int Handoff_UnRegister();
}
