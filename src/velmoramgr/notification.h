// One phone notification as the PC holds it, and its action buttons. Texts are UTF-8 as
// the phone sent them; only action titles are converted (when parsed). Passed by value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Velmora {

// Display type; picks the pop-up class.
enum NotificationType : std::int32_t {
    TYPE_NORMAL = 0,
    TYPE_WITH_PICTURE = 1,
    TYPE_ONLY_TITLE = 2,
    TYPE_SMS = 3,
    TYPE_ALARM = 4,
    TYPE_MISSED_CALL = 5,
    TYPE_LOCKED_APP = 6,
};

// Where a stored notification is.
enum NotificationStatus : std::int32_t {
    STATUS_DESKTOP = 0,
    STATUS_MESSAGE_CENTER = 1,
    STATUS_NO_DISTURB = 2,
};

// Field a store query compares.
enum NotificationParameter : std::int32_t {
    PARAM_NODE_ID = 0,
    PARAM_PACKAGE_NAME = 1,
    PARAM_STATUS = 2,
};

struct AndroidNotificationAction {
    std::wstring title;             // the button's text
    std::int32_t intent = 0;        // the phone's id of the action, sent back as "clickId"
    bool isIntentActivity = false;  // choosing it opens a screen on the phone
    bool remoteInputs = false;      // it takes a typed reply
};

class Notification {
public:
    Notification() = default;
    explicit Notification(const std::string& sbnKey) : sbnKey_(sbnKey) {}

    // Typed accessors for store queries; false when the parameter does not fit the type.
    bool GetParameterValue(NotificationParameter parameter, std::string& value) const {
        const std::string* field = TextField(parameter);
        if (field == nullptr) {
            return false;
        }
        value = *field;
        return true;
    }
    bool GetParameterValue(NotificationParameter parameter, NotificationStatus& value) const {
        if (parameter != PARAM_STATUS) {
            return false;
        }
        value = status_;
        return true;
    }
    // Whether the field named by parameter equals value, compared in place: a store query
    // asks this of every record, and copying the field first would allocate per record.
    // False when the parameter does not fit the type.
    bool ParameterEquals(NotificationParameter parameter, const std::string& value) const {
        const std::string* field = TextField(parameter);
        return field != nullptr && *field == value;
    }
    bool ParameterEquals(NotificationParameter parameter, NotificationStatus value) const {
        return parameter == PARAM_STATUS && status_ == value;
    }
    // The text field a parameter names, or null when it names none.
    const std::string* TextField(NotificationParameter parameter) const {
        switch (parameter) {
            case PARAM_NODE_ID:
                return &nodeId_;
            case PARAM_PACKAGE_NAME:
                return &packageName_;
            default:
                return nullptr;
        }
    }

    std::string packageName_;  // from the key's second field; "-2" appended for a cloned app
    std::string deviceName_;   // envelope "deviceName"
    std::string nodeId_;       // envelope "nodeId"; replies go back to it
    std::string sbnKey_;       // the phone's key: the record's identity
    std::string channelId_;
    std::string smallIcon_;  // base64 app icon
    std::uint64_t when_ = 0;
    std::string headerAppname_;
    std::int32_t style_ = 0;
    std::string contentTitle_;
    std::string contentText_;
    std::string largeIcon_;  // base64 picture; empty when absent
    std::vector<AndroidNotificationAction> actions_;
    bool isClonedProfice_ = false;
    NotificationType type_ = TYPE_NORMAL;
    NotificationStatus status_ = STATUS_DESKTOP;
};

}  // namespace Velmora
