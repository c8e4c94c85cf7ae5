// The phone's messages (built by velmora_wire/wire.h) in the forms the message tests use,
// and a log reader, for the tests that run the plug-in's classes in-process.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlog_control.h"
#include "velmora_wire/wire.h"

namespace velmora_test {

using json = nlohmann::json;

// An inbound envelope around a payload (serialised into "dataContent").
inline std::string Envelope(const json& payload, const std::string& nodeId = velmora::phone::kDefaultNode,
                            const std::string& deviceName = velmora::phone::kDefaultDevice) {
    return velmora::phone::Envelope(velmora::phone::Compact(payload), nodeId, deviceName);
}

// A key whose second field is the package name.
inline std::string Key(const std::string& pkg, int id) { return velmora::phone::Key(pkg, id); }

// An "add" payload with a title and a text (a normal notification).
inline json AddPayload(const std::string& sbnKey, const std::string& title = "Title",
                       const std::string& text = "Text") {
    velmora::phone::Notification n;
    n.sbnKey = sbnKey;
    n.title = title;
    n.text = text;
    n.channel = "chat";
    n.icon = "aWNvbg==";
    n.appName = "App";
    n.when = 1700000000000LL;
    return velmora::phone::AddPayload(n);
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
