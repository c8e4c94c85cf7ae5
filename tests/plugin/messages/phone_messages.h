// Small builders of phone messages and a log reader for the message tests that run the
// plug-in's classes in-process (velmora_static).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlog_testing.h"

namespace velmora_test {

using json = nlohmann::json;

// An inbound envelope around a payload (serialised into "dataContent").
inline std::string Envelope(const json& payload, const std::string& nodeId = "node-1",
                            const std::string& deviceName = "Phone-1") {
    return json{{"packageName", "com.android.systemui"},
                {"nodeId", nodeId},
                {"deviceName", deviceName},
                {"msgType", "NORMAL_MSG"},
                {"dataContent", payload.dump()}}
        .dump();
}

// A key whose second field is the package name.
inline std::string Key(const std::string& pkg, int id) {
    return "0|" + pkg + "|" + std::to_string(id) + "|null|10086";
}

// An "add" payload with a title and a text (a normal notification).
inline json AddPayload(const std::string& sbnKey, const std::string& title = "Title",
                       const std::string& text = "Text") {
    return json{{"bzType", "add"},      {"sbnKey", sbnKey},   {"applock", false},
                {"channelId", "chat"},  {"smallIcon", "aWNvbg=="}, {"headerAppname", "App"},
                {"style", 0},           {"when", 1700000000000ULL}, {"contentTitle", title},
                {"contentText", text}};
}

// Messages of the recorded lines at a level, oldest first.
inline std::vector<std::string> Lines(log4cplus::LogLevel level) {
    std::vector<std::string> lines;
    for (const hostlog::LogRecord& record : hostlog::Records()) {
        if (record.level == level) {
            lines.push_back(record.message);
        }
    }
    return lines;
}

}  // namespace velmora_test
