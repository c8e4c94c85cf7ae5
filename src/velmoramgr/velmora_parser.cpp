#include "velmoramgr/velmora_parser.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>

#include "hostapi/util.h"
#include "utils/velmora_utils.h"
#include "velmoramgr/message_reader.h"
#include "velmoramgr/velmoras_mgr.h"
#include "velmoraplugin/velmora_log.h"

namespace Velmora {

namespace {

using json = nlohmann::json;

constexpr const char* kServiceName = "com.android.systemui";
constexpr const char* kDebugFile = "jsonData.log";
constexpr const char* kVerifyCodeMember = "verifyCode";
constexpr const char* kClonedSuffix = "-2";
constexpr const char* kDeskClockPackage = "com.Quarnel.deskclock";
constexpr const char* kAlarmChannel = "alarm";
constexpr const char* kMissedCallChannel = "TelecomMissedCalls";

// Nesting deeper than this is not walked; such a text is judged as a whole instead.
constexpr int kMaxMaskDepth = 64;
// Escapes undone one layer per pass; a text still changing after this many passes is
// treated as if it could hold a code.
constexpr int kMaxUnescapePasses = 16;

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes one layer of JSON string escapes. A "\u" escape of a non-ASCII code unit becomes
// '?': the member name sought is ASCII, so only ASCII results matter. Escapes that are not
// JSON escapes are kept as they stand.
std::string UnescapeOnce(const std::string& text, bool& changed) {
    std::string out;
    out.reserve(text.size());
    changed = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        char decoded = 0;
        std::size_t length = 2;  // bytes of the escape
        bool isEscape = true;
        switch (text[i + 1]) {
            case '"': decoded = '"'; break;
            case '\\': decoded = '\\'; break;
            case '/': decoded = '/'; break;
            case 'b': decoded = '\b'; break;
            case 'f': decoded = '\f'; break;
            case 'n': decoded = '\n'; break;
            case 'r': decoded = '\r'; break;
            case 't': decoded = '\t'; break;
            case 'u': {
                int value = 0;
                isEscape = i + 5 < text.size();
                for (std::size_t k = 2; isEscape && k < 6; ++k) {
                    const int digit = HexDigit(text[i + k]);
                    isEscape = digit >= 0;
                    value = value * 16 + digit;
                }
                decoded = value < 0x80 ? static_cast<char>(value) : '?';
                length = 6;
                break;
            }
            default:
                isEscape = false;
                break;
        }
        if (!isEscape) {
            out.push_back(c);
            continue;
        }
        out.push_back(decoded);
        changed = true;
        i += length - 1;
    }
    return out;
}

// True when a text that is not (or not only) valid JSON could carry a verification code:
// the member name appears in it once JSON escapes are undone at some depth. The bare name
// alone (the "bzType" value) holds no code.
bool CouldHoldCode(const std::string& text) {
    std::string current = text;
    for (int pass = 0;; ++pass) {
        if (current != kVerifyCodeMember && current.find(kVerifyCodeMember) != std::string::npos) {
            return true;
        }
        bool changed = false;
        std::string next = UnescapeOnce(current, changed);
        if (!changed) {
            return false;
        }
        if (pass >= kMaxUnescapePasses) {
            return true;
        }
        current = std::move(next);
    }
}

bool MaskText(const std::string& text, int depth, std::string& out, bool& tooDeep);

// Masks the value in place; answers whether anything was replaced.
bool MaskValue(json& value, int depth, bool& tooDeep) {
    if (depth > kMaxMaskDepth) {
        tooDeep = true;
        return false;
    }
    bool changed = false;
    if (value.is_object()) {
        for (auto member = value.begin(); member != value.end() && !tooDeep; ++member) {
            // Any member whose name holds the one the code travels under is masked whole.
            if (member.key().find(kVerifyCodeMember) != std::string::npos) {
                *member = VelmoraParser::kVerifyCodeMask;
                changed = true;
            } else {
                changed = MaskValue(*member, depth + 1, tooDeep) || changed;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value) {
            if (tooDeep) {
                break;
            }
            changed = MaskValue(element, depth + 1, tooDeep) || changed;
        }
    } else if (value.is_string()) {
        std::string& content = value.get_ref<std::string&>();
        std::string masked;
        if (MaskText(content, depth + 1, masked, tooDeep)) {
            content = std::move(masked);
            changed = true;
        }
    }
    return changed;
}

// Masks one text; answers true, with the masked text in out, when anything was hidden.
bool MaskText(const std::string& text, int depth, std::string& out, bool& tooDeep) {
    if (depth > kMaxMaskDepth) {
        tooDeep = true;
        return false;
    }
    {
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded()) {
            if (!MaskValue(parsed, depth + 1, tooDeep) || tooDeep) {
                return false;
            }
            out = parsed.dump(-1, ' ', false, json::error_handler_t::replace);
            return true;
        }
    }
    if (CouldHoldCode(text)) {
        out = VelmoraParser::kWithheldText;
        return true;
    }
    return false;
}

// The high bit of each byte of word that equals c, and no other bit: exact, as no carry
// crosses a byte.
constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
inline std::uint64_t BytesEqual(std::uint64_t word, unsigned char c) {
    const std::uint64_t x = word ^ (0x0101010101010101ULL * c);
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Calls found(i) for each i where text[i] == first and text[i + 1] == second, until it
// answers true; answers whether it did. Eight bytes a step where the byte order allows.
template <typename Found>
bool FindPairs(const std::string& text, char first, char second, Found found) {
    const std::size_t size = text.size();
    std::size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::uint64_t carry = 0;  // the high bit of byte 0 set: the last byte before was `first`
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        const std::uint64_t firsts = BytesEqual(word, static_cast<unsigned char>(first));
        std::uint64_t pairs = ((firsts << 8) | carry) & BytesEqual(word, static_cast<unsigned char>(second));
        carry = firsts >> 56;
        for (int byte = 0; pairs != 0; ++byte, pairs >>= 8) {
            if ((pairs & 0x80) != 0 && found(i + static_cast<std::size_t>(byte) - 1)) {
                return true;
            }
        }
    }
    if (i > 0 && i < size && text[i - 1] == first && text[i] == second && found(i - 1)) {
        return true;
    }
#endif
    for (; i + 1 < size; ++i) {
        if (text[i] == first && text[i + 1] == second && found(i)) {
            return true;
        }
    }
    return false;
}

// True when the text holds the member name literally or a "\u" escape: exactly when a
// member name in it could decode to the one sought. Every whole message is checked (for
// the log lines and the debug file), and JSON-in-JSON is full of backslashes while base64
// is full of single letters, so both are found by their first two bytes, eight bytes at
// a time, and only a "ve" is compared further.
bool MayNameTheCode(const std::string& text) {
    if (FindPairs(text, '\\', 'u', [](std::size_t) { return true; })) {
        return true;
    }
    const std::size_t nameLength = std::strlen(kVerifyCodeMember);
    return FindPairs(text, 'v', 'e', [&text, nameLength](std::size_t at) {
        return text.compare(at, nameLength, kVerifyCodeMember) == 0;
    });
}

// MaskVerifyCodes for a text MayNameTheCode has let through: the walk, without the check.
std::string MaskNamedCodes(const std::string& message) {
    try {
        bool tooDeep = false;
        std::string masked;
        const bool changed = MaskText(message, 0, masked, tooDeep);
        if (tooDeep) {
            // Too deep to walk: judge the raw text as a whole.
            return CouldHoldCode(message) ? std::string(VelmoraParser::kWithheldText) : message;
        }
        return changed ? masked : message;
    } catch (...) {
        return VelmoraParser::kWithheldText;
    }
}

// The debug copy of the last message. Kept open and rewritten from its start, then cut to
// the length written: the same content after each message as opening it with truncation,
// without what that costs per message (opening, and on ext4 an immediate flush of the data
// when a file truncated to nothing is closed: about half a parse of a 22 KB message). The
// file is opened afresh whenever the one at the path no longer has the size last written
// (deleted, replaced or cut by someone else, or the current folder changed). One writer
// at a time, so that the file always holds one whole message.
class DebugFile {
public:
    void Write(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::error_code error;
        const std::uintmax_t onDisk = std::filesystem::file_size(kDebugFile, error);
        if (!file_.is_open() || error || onDisk != written_) {
            Reopen();
            if (!file_.is_open()) {
                return;
            }
        }
        file_.seekp(0);
        file_.write(text.data(), static_cast<std::streamsize>(text.size()));
        file_.flush();
        if (!file_) {
            // A failed write leaves nothing rather than a mix with the older message's tail.
            file_.close();
            std::filesystem::resize_file(kDebugFile, 0, error);
            written_ = 0;
            return;
        }
        if (text.size() < written_) {
            std::filesystem::resize_file(kDebugFile, text.size(), error);
        }
        written_ = text.size();
    }

private:
    void Reopen() {
        file_.close();
        file_.clear();
        file_.open(kDebugFile, std::ios::out | std::ios::trunc);
        written_ = 0;
    }

    std::mutex mutex_;           // a leaf: guards the two fields below, taken by no one else
    std::ofstream file_;         // open on the debug file once a message came
    std::uintmax_t written_ = 0; // the file's length after the last write
};

void WriteDebugFile(const std::string& text) {
    static DebugFile file;
    file.Write(text);
}

}  // namespace

VelmoraParser& VelmoraParser::GetInstance() {
    static VelmoraParser instance;
    return instance;
}

std::string VelmoraParser::MaskVerifyCodes(const std::string& message) {
    return MayNameTheCode(message) ? MaskNamedCodes(message) : message;
}

std::ostream& operator<<(std::ostream& out, const VelmoraParser::LogSafe& loggable) {
    if (MayNameTheCode(loggable.text)) {
        return out << MaskNamedCodes(loggable.text);
    }
    return out.write(loggable.text.data(), static_cast<std::streamsize>(loggable.text.size()));
}

void VelmoraParser::ParseNewData(const std::string& message) {
    VELMORA_LOG(WARN, "[Velmora] enter VelmoraParser::ParseNewData()");
    // A debug copy of the last message, never holding a code in the clear.
    try {
        if (MayNameTheCode(message)) {
            WriteDebugFile(MaskNamedCodes(message));
        } else {
            WriteDebugFile(message);  // nothing to hide: no copy
        }
    } catch (...) {
    }

    // One non-throwing pass both tests validity and reads the members used below.
    const json envelope = MessageReader::Read(message, MessageReader::Layer::kEnvelope);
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
    VELMORA_LOG(WARN, "[Velmora] New data from nodeId:" << VelmoraParser::LogSafe{nodeId} << ", deviceName:" << VelmoraParser::LogSafe{deviceName});

    if (!envelope.is_object() || !envelope.contains("dataContent")) {
        VELMORA_LOG(ERROR, "[Velmora] json does not contain dataContent.");
        return;
    }
    const std::string dataContent = GetString(envelope, "dataContent");
    VELMORA_LOG(WARN, "[Velmora] dataContentStr:" << LogSafe{dataContent});
    const json payload = MessageReader::Read(dataContent, MessageReader::Layer::kPayload);
    if (payload.is_discarded()) {
        VELMORA_LOG(ERROR, "[Velmora] parse json failed.");
        return;
    }

    const std::string bzType = GetString(payload, "bzType");
    VELMORA_LOG(WARN, "[Velmora] bzType:" << VelmoraParser::LogSafe{bzType});
    VelmorasMgr& manager = VelmorasMgr::GetInstance();
    if (bzType == "remove") {
        std::vector<std::string> sbnKeys = ParseSbnKeysVector(payload);
        VELMORA_LOG(WARN, "[Velmora] start to remove notification, sbnKeys number: " << sbnKeys.size());
        manager.OnDeleteNotification(std::move(sbnKeys));
    } else if (bzType == "add") {
        const std::string sbnKey = GetString(payload, "sbnKey");
        VELMORA_LOG(WARN, "[Velmora] start to add notification, sbnKey=" << VelmoraParser::LogSafe{sbnKey});
        Notification notification = ParseNotification(payload);
        notification.nodeId_ = nodeId;
        notification.deviceName_ = deviceName;
        manager.OnNewNotification(std::move(notification));
    } else if (bzType == "removePkg") {
        std::string pkgName = GetString(payload, "pkgName");
        const bool isClone = GetBoolean(payload, "isClone");
        VELMORA_LOG(WARN, "[Velmora] start to delete notifications for app " << VelmoraParser::LogSafe{pkgName}
                                                                            << ", is clone: " << isClone);
        manager.OnDeleteNotificationByPkg(std::move(pkgName), isClone);
    } else if (bzType == kVerifyCodeMember) {
        std::string verifyCode = GetString(payload, kVerifyCodeMember);
        VELMORA_LOG(WARN, "[Velmora] get new verify code:");
        manager.OnNewVerifyCode(std::move(verifyCode));
    } else if (bzType == "switchOff") {
        manager.OnVelmoraSwitchOffByPhone();
    } else {
        VELMORA_LOG(ERROR, "[Velmora] invalid bzType: " << VelmoraParser::LogSafe{bzType});
    }
}

Notification VelmoraParser::ParseNotification(const json& data) {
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
    std::string smallIcon = GetString(data, "smallIcon");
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
        VELMORA_LOG(WARN, "[Velmora] package name changed to: " << VelmoraParser::LogSafe{notification.packageName_});
    }
    ParseContentTitleAndText(notification, data);
    if (isObject && data.contains("largeIcon")) {
        VELMORA_LOG(DEBUG, "[Velmora] dataContent contains largeIcon.");
        std::string largeIcon = GetString(data, "largeIcon");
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
    VELMORA_LOG(DEBUG, "[Velmora] contentTitle_:" << VelmoraParser::LogSafe{notification.contentTitle_});
    VELMORA_LOG(DEBUG, "[Velmora] contentText_:" << VelmoraParser::LogSafe{notification.contentText_});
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
        VELMORA_LOG(WARN, "[Velmora] Action " << index << ", title:" << VelmoraParser::LogSafe{DE::UnicodeToUTF8(action.title)}
                                              << ", intent:" << action.intent
                                              << ", isIntentActivity:" << action.isIntentActivity
                                              << ", remoteInputs:" << action.remoteInputs);
        actions.push_back(std::move(action));
    }
    return actions;
}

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
        const std::string& sbnKey = element.get_ref<const std::string&>();
        VELMORA_LOG(DEBUG, "[Velmora] index = " << index << ", sbnKey = " << VelmoraParser::LogSafe{sbnKey});
        sbnKeys.push_back(sbnKey);
    }
    return sbnKeys;
}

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
    VELMORA_LOG(WARN, "[Velmora] package name: " << VelmoraParser::LogSafe{rest});
    return rest;
}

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

int VelmoraParser::GetInt(const json& data, const std::string& key) {
    if (!data.is_object() || !data.contains(key)) {
        VELMORA_LOG(ERROR, "[Velmora] json does not contain key " << key);
        return 0;
    }
    const json& value = data[key];
    if (value.is_number_unsigned()) {
        // Converted to 32 bits as the phone's own int would hold it.
        return static_cast<int>(static_cast<std::uint32_t>(value.get<std::uint64_t>()));
    }
    if (value.is_number_integer()) {
        return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value.get<std::int64_t>())));
    }
    VELMORA_LOG(ERROR, "[Velmora] key " << key << "is not a integer");
    return 0;
}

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
