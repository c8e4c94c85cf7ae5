#include "velmoramgr/velmora_parser.h"

#include <cstdint>

#include "hostapi/util.h"
#include "utils/velmora_utils.h"
#include "velmoramgr/velmora_debug_file.h"
#include "velmoramgr/message_reader.h"
#include "velmoramgr/velmoras_mgr.h"
#include "velmoraplugin/velmora_log.h"
#include "velmoraplugin/velmora_log_mask.h"

namespace Velmora {

namespace {

using json = nlohmann::json;

constexpr const char* kServiceName = "com.android.systemui";
// Appended to the package name of a cloned app, so that its notifications are kept apart from
// those of the original app.
constexpr const char* kClonedSuffix = "-2";
constexpr const char* kDeskClockPackage = "com.Quarnel.deskclock";
constexpr const char* kAlarmChannel = "alarm";
constexpr const char* kMissedCallChannel = "TelecomMissedCalls";

}  // namespace

VelmoraParser& VelmoraParser::GetInstance() {
    static VelmoraParser instance;
    return instance;
}

void VelmoraParser::ParseNewData(const std::string& message) { ParseNewData(message, MayHoldACode(message)); }

void VelmoraParser::ParseNewData(const std::string& message, bool mayHoldACode) {
    VELMORA_LOG(WARN, "[Velmora] enter VelmoraParser::ParseNewData()");
    // A debug copy of the last message, never holding a code in the clear.
    WriteDebugFile(message, mayHoldACode);

    // One non-throwing pass both tests validity and reads the members used below.
    json envelope = MessageReader::Read(message, MessageReader::Layer::kEnvelope);
    if (envelope.is_discarded()) {
        VELMORA_LOG(ERROR, "[Velmora] parse json failed.");
        return;
    }

    const std::string packageName = GetString(envelope, "packageName");
    if (packageName != kServiceName) {
        VELMORA_LOG(ERROR, "[Velmora] the data does not belong to Velmora.");
        return;
    }
    const std::string nodeId = GetString(envelope, "nodeId");
    const std::string deviceName = GetString(envelope, "deviceName");
    const std::string msgType = GetString(envelope, "msgType");
    (void)msgType;
    VELMORA_LOG(WARN, "[Velmora] New data from nodeId:" << LogSafe{nodeId} << ", deviceName:" << LogSafe{deviceName});

    if (!envelope.is_object() || !envelope.contains("dataContent")) {
        VELMORA_LOG(ERROR, "[Velmora] json does not contain dataContent.");
        return;
    }
    const std::string dataContent = TakeString(envelope, "dataContent");
    VELMORA_LOG(WARN, "[Velmora] dataContentStr:" << LogSafe{dataContent});
    json payload = MessageReader::Read(dataContent, MessageReader::Layer::kPayload);
    if (payload.is_discarded()) {
        VELMORA_LOG(ERROR, "[Velmora] parse json failed.");
        return;
    }

    const std::string bzType = GetString(payload, "bzType");
    VELMORA_LOG(WARN, "[Velmora] bzType:" << LogSafe{bzType});
    VelmorasMgr& manager = VelmorasMgr::GetInstance();
    if (bzType == "remove") {
        std::vector<std::string> sbnKeys = ParseSbnKeysVector(payload);
        VELMORA_LOG(WARN, "[Velmora] start to remove notification, sbnKeys number: " << sbnKeys.size());
        manager.OnDeleteNotification(std::move(sbnKeys));
    } else if (bzType == "add") {
        const std::string sbnKey = GetString(payload, "sbnKey");
        VELMORA_LOG(WARN, "[Velmora] start to add notification, sbnKey=" << LogSafe{sbnKey});
        Notification notification = ParseNotification(payload, &payload);
        notification.nodeId_ = nodeId;
        notification.deviceName_ = deviceName;
        manager.OnNewNotification(std::move(notification));
    } else if (bzType == "removePkg") {
        std::string pkgName = GetString(payload, "pkgName");
        const bool isClone = GetBoolean(payload, "isClone");
        VELMORA_LOG(
            WARN, "[Velmora] start to delete notifications for app " << LogSafe{pkgName} << ", is clone: " << isClone);
        manager.OnDeleteNotificationByPkg(std::move(pkgName), isClone);
    } else if (bzType == kVerifyCodeMember) {
        std::string verifyCode = GetString(payload, kVerifyCodeMember);
        VELMORA_LOG(WARN, "[Velmora] get new verify code:");
        manager.OnNewVerifyCode(std::move(verifyCode));
    } else if (bzType == "switchOff") {
        manager.OnVelmoraSwitchOffByPhone();
    } else {
        VELMORA_LOG(ERROR, "[Velmora] invalid bzType: " << LogSafe{bzType});
    }
}

Notification VelmoraParser::ParseNotification(const json& data) { return ParseNotification(data, nullptr); }

Notification VelmoraParser::ParseNotification(const json& data, json* owned) {
    VELMORA_LOG(WARN, "[Velmora] enter VelmoraParser::ParseNotification()");
    const std::string sbnKey = GetString(data, "sbnKey");
    const bool appLock = GetBoolean(data, "applock");
    Notification notification(sbnKey);
    if (appLock) {
        VELMORA_LOG(WARN, "[Velmora] it is a app lock notification.");
        notification.type_ = TYPE_LOCKED_APP;
        return notification;
    }

    const bool isObject = data.is_object();
    notification.channelId_ = GetString(data, "channelId");
    // Formatted in place, then moved: an icon is most of a message.
    std::string smallIcon = owned != nullptr ? TakeString(*owned, "smallIcon") : GetString(data, "smallIcon");
    VelmoraUtils::FormatBase64(smallIcon);
    notification.smallIcon_ = std::move(smallIcon);
    notification.headerAppname_ = GetString(data, "headerAppname");
    notification.style_ = GetInt(data, "style");
    notification.when_ = GetUnsignedInt(data, "when");
    notification.packageName_ = ParsePackageName(sbnKey);
    if (isObject && data.contains("isClonedProfice")) {
        notification.isClonedProfice_ = GetBoolean(data, "isClonedProfice");
        VELMORA_LOG(DEBUG, "[Velmora] dataContent contains isClonedProfice, value:" << notification.isClonedProfice_);
    } else {
        VELMORA_LOG(DEBUG, "[Velmora] dataContent does not contain isClonedProfice.");
    }
    if (notification.isClonedProfice_) {
        notification.packageName_ += kClonedSuffix;
        VELMORA_LOG(WARN, "[Velmora] package name changed to: " << LogSafe{notification.packageName_});
    }
    ParseContentTitleAndText(notification, data);
    if (isObject && data.contains("largeIcon")) {
        VELMORA_LOG(DEBUG, "[Velmora] dataContent contains largeIcon.");
        std::string largeIcon =
            owned != nullptr ? TakeString(*owned, "largeIcon") : GetString(data, "largeIcon");
        VelmoraUtils::FormatBase64(largeIcon);
        notification.largeIcon_ = std::move(largeIcon);
    } else {
        VELMORA_LOG(DEBUG, "[Velmora] dataContent does not contain largeIcon.");
    }
    if (isObject && data.contains("actions")) {
        VELMORA_LOG(DEBUG, "[Velmora] dataContent contains actions.");
        notification.actions_ = ParseActions(data);
    } else {
        VELMORA_LOG(DEBUG, "[Velmora] dataContent does not contain actions.");
    }

    if (notification.packageName_ == kDeskClockPackage && notification.channelId_ == kAlarmChannel) {
        notification.type_ = TYPE_ALARM;
        VELMORA_LOG(WARN, "[Velmora] it is a alarm notification.");
    } else if (notification.channelId_ == kMissedCallChannel) {
        notification.type_ = TYPE_MISSED_CALL;
        VELMORA_LOG(WARN, "[Velmora] it is a missed call notification.");
    } else if (notification.contentTitle_.empty() || notification.contentText_.empty()) {
        notification.type_ = TYPE_ONLY_TITLE;
        VELMORA_LOG(WARN, "[Velmora] it is a only title notification.");
    } else if (!notification.actions_.empty()) {
        notification.type_ = TYPE_SMS;
        VELMORA_LOG(WARN, "[Velmora] it is a SMS notification.");
    } else if (notification.largeIcon_.empty()) {
        notification.type_ = TYPE_NORMAL;
        VELMORA_LOG(WARN, "[Velmora] it is a normal notification.");
    } else {
        notification.type_ = TYPE_WITH_PICTURE;
        VELMORA_LOG(WARN, "[Velmora] it is a with picture notification.");
    }
    return notification;
}

// Style 1 reads the big title and big text, style 2 the big title with the ordinary text, style 3
// the big title with "texts"; other values read the ordinary pair. An empty text has no fallback,
// so style 1 without "bigText" leaves the text empty even when "contentText" is present, and the
// type may then become TYPE_ONLY_TITLE.
void VelmoraParser::ParseContentTitleAndText(Notification& notification, const json& data) {
    VELMORA_LOG(DEBUG, "[Velmora] paring content title and text, notification style:" << notification.style_);
    const char* titleKey = "contentTitle";
    const char* textKey = "contentText";
    switch (notification.style_) {
        case 1:
            titleKey = "bigContentTitle";
            textKey = "bigText";
            break;
        case 2:
            titleKey = "bigContentTitle";
            break;
        case 3:
            titleKey = "bigContentTitle";
            textKey = "texts";
            break;
        default:
            break;
    }
    notification.contentTitle_ = GetString(data, titleKey);
    notification.contentText_ = GetString(data, textKey);
    VELMORA_LOG(DEBUG, "[Velmora] contentTitle_:" << LogSafe{notification.contentTitle_});
    VELMORA_LOG(DEBUG, "[Velmora] contentText_:" << LogSafe{notification.contentText_});
    // Expanded styles may come without a big title. Style 1 with only "contentTitle" set to "Anna"
    // ends up with "Anna"; for the ordinary styles this reads the same member again and the title
    // stays empty.
    if (notification.contentTitle_.empty()) {
        VELMORA_LOG(WARN, "[Velmora] content title is empty after parsing.");
        notification.contentTitle_ = GetString(data, "contentTitle");
    }
}

std::vector<AndroidNotificationAction> VelmoraParser::ParseActions(const json& data) {
    std::vector<AndroidNotificationAction> actions;
    if (!data.is_object() || !data.contains("actions")) {
        VELMORA_LOG(ERROR, "[Velmora] dataContent does not contain actions.");
        return actions;
    }
    const json& list = data["actions"];
    if (!list.is_array()) {
        VELMORA_LOG(ERROR, "[Velmora] actions is not type array.");
        return actions;
    }
    if (list.empty()) {
        VELMORA_LOG(ERROR, "[Velmora] actions array is empty.");
        return actions;
    }
    VELMORA_LOG(WARN, "[Velmora] actions number: " << list.size());
    actions.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
        VELMORA_LOG(DEBUG, "[Velmora] start parse action, index = " << index);
        const json& element = list[index];
        AndroidNotificationAction action;
        const std::string title = GetString(element, "title");
        action.title = DE::UTF8ToUnicode(title);
        action.intent = GetInt(element, "intent");
        action.isIntentActivity = GetBoolean(element, "isIntentActivity");
        if (element.is_object() && element.contains("remoteInputs")) {
            action.remoteInputs = true;
            VELMORA_LOG(DEBUG, "[Velmora] action contains remoteInputs");
        } else {
            VELMORA_LOG(DEBUG, "[Velmora] action does not contain remoteInputs");
        }
        VELMORA_LOG(WARN, "[Velmora] Action " << index << ", title:" << LogSafe{DE::UnicodeToUTF8(action.title)}
                                              << ", intent:" << action.intent << ", isIntentActivity:"
                                              << action.isIntentActivity << ", remoteInputs:" << action.remoteInputs);
        actions.push_back(std::move(action));
    }
    return actions;
}

// Returns the string elements in order, duplicates included. The result may be shorter than the
// array, and is empty when the member is missing or is not an array.
std::vector<std::string> VelmoraParser::ParseSbnKeysVector(const json& data) {
    std::vector<std::string> sbnKeys;
    if (!data.is_object() || !data.contains("sbnKeys")) {
        VELMORA_LOG(ERROR, "[Velmora] dataContent does not contain sbnKeys.");
        return sbnKeys;
    }
    const json& list = data["sbnKeys"];
    if (!list.is_array()) {
        VELMORA_LOG(ERROR, "[Velmora] sbnKeys is not type array.");
        return sbnKeys;
    }
    if (list.empty()) {
        VELMORA_LOG(ERROR, "[Velmora] sbnKeys array is empty.");
        return sbnKeys;
    }
    VELMORA_LOG(WARN, "[Velmora] sbnKeys number: " << list.size());
    sbnKeys.reserve(list.size());
    for (std::size_t index = 0; index < list.size(); ++index) {
        VELMORA_LOG(DEBUG, "[Velmora] start parse sbnKeys, index = " << index);
        const json& element = list[index];
        if (!element.is_string()) {
            // A malformed element costs only itself; the other keys are still removed.
            VELMORA_LOG(ERROR, "[Velmora] sbnKeys element is not a string, index = " << index);
            continue;
        }
        // get_ref throws when the element is of another type, so the string test above has to come
        // first.
        const std::string& sbnKey = element.get_ref<const std::string&>();
        VELMORA_LOG(DEBUG, "[Velmora] index = " << index << ", sbnKey = " << LogSafe{sbnKey});
        sbnKeys.push_back(sbnKey);
    }
    return sbnKeys;
}

// Takes the text between the first and second '|'. For "0|com.example.chat|17|tag", the first cut
// leaves "com.example.chat|17|tag" and the second leaves "com.example.chat". With a single '|' all
// that follows it is returned, and with none the whole key is, so the result is not proof of a
// well-formed key.
std::string VelmoraParser::ParsePackageName(const std::string& sbnKey) {
    if (sbnKey.empty()) {
        VELMORA_LOG(ERROR, "[Velmora] input sbnKey is empty.");
        return std::string();
    }
    std::string rest = sbnKey;
    const std::size_t first = rest.find('|');
    if (first != std::string::npos) {
        rest = rest.substr(first + 1);
        const std::size_t second = rest.find('|');
        if (second != std::string::npos) {
            rest = rest.substr(0, second);
        }
    }
    VELMORA_LOG(WARN, "[Velmora] package name: " << LogSafe{rest});
    return rest;
}

// Callers cannot tell a missing member from an empty string; where that matters they call contains
// themselves. Numbers are not converted: 5 under the key gives an empty string. The log names the
// key but not the value, which may be private.
std::string VelmoraParser::GetString(const json& data, const std::string& key) {
    if (!data.is_object() || !data.contains(key)) {
        VELMORA_LOG(ERROR, "[Velmora] json does not contain key " << key);
        return std::string();
    }
    const json& value = data[key];
    if (!value.is_string()) {
        VELMORA_LOG(ERROR, "[Velmora] key " << key << "is not a string");
        return std::string();
    }
    return value.get<std::string>();
}

std::string VelmoraParser::TakeString(json& data, const std::string& key) {
    if (data.is_object()) {
        const auto it = data.find(key);
        if (it != data.end() && it->is_string()) {
            // Moved out: the member is read once, and the string keeps its capacity (the
            // reader's room for reading it again without a copy).
            return std::move(it->get_ref<std::string&>());
        }
    }
    return GetString(static_cast<const json&>(data), key);  // its error lines, its answer
}

// Keeps the low 32 bits and reads them as signed: 4294967295 becomes -1, and 4294967301 becomes 5.
// Fractional numbers, even 3.0, are not integers to the JSON library and give 0, the same as a
// missing member.
int VelmoraParser::GetInt(const json& data, const std::string& key) {
    if (!data.is_object() || !data.contains(key)) {
        VELMORA_LOG(ERROR, "[Velmora] json does not contain key " << key);
        return 0;
    }
    const json& value = data[key];
    // Tested first because is_number_integer is also true for unsigned values; those above the
    // signed 64-bit range must be read as unsigned.
    if (value.is_number_unsigned()) {
        // Converted to 32 bits as the phone's own int would hold it.
        return static_cast<int>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer()) {
        // Widening to unsigned 64 bits and then cutting to 32 keeps small negative values: -1
        // becomes all ones and comes back as -1.
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.get<std::int64_t>())));
    }
    VELMORA_LOG(ERROR, "[Velmora] key " << key << "is not a integer");
    return 0;
}

// Unlike GetInt, this keeps all 64 bits, so a large "when" is not cut. Negative numbers such as
// -5, fractional ones and other types give 0.
std::uint64_t VelmoraParser::GetUnsignedInt(const json& data, const std::string& key) {
    if (!data.is_object() || !data.contains(key)) {
        VELMORA_LOG(ERROR, "[Velmora] json does not contain key " << key);
        return 0;
    }
    const json& value = data[key];
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    // Parsed text gives non-negative integers the unsigned type; a value built in code may
    // hold one as signed.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    VELMORA_LOG(ERROR, "[Velmora] key " << key << "is not a unsigned number");
    return 0;
}

// Only a JSON true gives true; 1 and "true" are logged as mistyped and give false.
bool VelmoraParser::GetBoolean(const json& data, const std::string& key) {
    if (!data.is_object() || !data.contains(key)) {
        VELMORA_LOG(ERROR, "[Velmora] json does not contain key " << key);
        return false;
    }
    const json& value = data[key];
    if (!value.is_boolean()) {
        VELMORA_LOG(ERROR, "[Velmora] key " << key << "is not a boolean");
        return false;
    }
    return value.get<bool>();
}

}  // namespace Velmora
