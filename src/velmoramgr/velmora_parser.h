// Turns one message from the phone into one call on the notifications manager: checks
// the envelope, parses the payload and dispatches on its "bzType"; for "add" it builds
// the record and picks its display type. Stateless; runs on the SDK thread that
// delivered the message.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmoramgr/notification.h"

namespace Velmora {

class VelmoraParser {
public:
    // The one parser of the process. Any thread.
    static VelmoraParser& GetInstance();

    // Handles one whole message text from the phone (envelope with its payload).
    void ParseNewData(const std::string& message);
    // The same, for a message already looked at with MayHoldACode (mayHoldACode its
    // answer): the session's line of the message and the debug file share one look.
    void ParseNewData(const std::string& message, bool mayHoldACode);
    // Builds the record of an "add" payload (without node id and device name).
    Notification ParseNotification(const nlohmann::json& data);
    // Fills contentTitle_ and contentText_ from the members that the record's style names.
    void ParseContentTitleAndText(Notification& notification, const nlohmann::json& data);
    // The payload's "actions", in order; empty when absent or malformed.
    std::vector<AndroidNotificationAction> ParseActions(const nlohmann::json& data);
    // The payload's "sbnKeys"; an element that is not a string is skipped.
    std::vector<std::string> ParseSbnKeysVector(const nlohmann::json& data);
    // The second "|"-separated field of a notification key: the posting app's package.
    std::string ParsePackageName(const std::string& sbnKey);

    // Typed readers: the member's value, or the default (empty, 0, false) with an ERROR
    // line when the value is not an object, lacks the member, or the member has the
    // wrong JSON type.
    std::string GetString(const nlohmann::json& data, const std::string& key);
    int GetInt(const nlohmann::json& data, const std::string& key);
    std::uint64_t GetUnsignedInt(const nlohmann::json& data, const std::string& key);
    bool GetBoolean(const nlohmann::json& data, const std::string& key);

private:
    // The same readers, with the same lines. ParseNotification moves the icons out of owned
    // (data itself, or null to copy them); TakeString is GetString moving the value out of
    // data: a message's payload and icons are most of its bytes, and each is read once.
    Notification ParseNotification(const nlohmann::json& data, nlohmann::json* owned);
    std::string TakeString(nlohmann::json& data, const std::string& key);

    VelmoraParser() = default;
    ~VelmoraParser() = default;
    VelmoraParser(const VelmoraParser&) = delete;
    VelmoraParser& operator=(const VelmoraParser&) = delete;
};

}  // namespace Velmora
