#include "velmoramgr/message_reader.h"

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace Velmora {

namespace MessageReader {

namespace {

using json = nlohmann::json;

// What of a value is kept. Strings, numbers, booleans and nulls are kept whole; of an
// object only the listed members, of an array each element by `elements` (none when null).
struct Shape;
struct Member {
    std::string_view name;
    const Shape* shape;
};
struct Shape {
    const Member* members = nullptr;
    std::size_t memberCount = 0;
    const Shape* elements = nullptr;
};

// A value only read as a string, number or boolean, or only tested for presence.
constexpr Shape kScalar{};

// The members the envelope's readers use.
constexpr Member kEnvelopeMembers[] = {
    {"packageName", &kScalar}, {"nodeId", &kScalar},      {"deviceName", &kScalar},
    {"msgType", &kScalar},     {"dataContent", &kScalar},
};
constexpr Shape kEnvelope{kEnvelopeMembers, std::size(kEnvelopeMembers), nullptr};

// An element of "actions", and the list itself; the list of "sbnKeys".
constexpr Member kActionMembers[] = {
    {"title", &kScalar}, {"intent", &kScalar}, {"isIntentActivity", &kScalar}, {"remoteInputs", &kScalar}};
constexpr Shape kAction{kActionMembers, std::size(kActionMembers), nullptr};
constexpr Shape kActionList{nullptr, 0, &kAction};
constexpr Shape kKeyList{nullptr, 0, &kScalar};

// The members any "bzType" reads: remove, add (its record, its texts by style, its
// actions), removePkg, verifyCode.
constexpr Member kPayloadMembers[] = {
    {"bzType", &kScalar},          {"sbnKeys", &kKeyList},     {"sbnKey", &kScalar},
    {"pkgName", &kScalar},         {"isClone", &kScalar},      {"verifyCode", &kScalar},
    {"applock", &kScalar},         {"channelId", &kScalar},    {"smallIcon", &kScalar},
    {"headerAppname", &kScalar},   {"style", &kScalar},        {"when", &kScalar},
    {"isClonedProfice", &kScalar}, {"contentTitle", &kScalar}, {"contentText", &kScalar},
    {"bigContentTitle", &kScalar}, {"bigText", &kScalar},      {"texts", &kScalar},
    {"largeIcon", &kScalar},       {"actions", &kActionList},
};
constexpr Shape kPayload{kPayloadMembers, std::size(kPayloadMembers), nullptr};

const Shape& ShapeOf(Layer layer) { return layer == Layer::kEnvelope ? kEnvelope : kPayload; }

const Member* FindMember(const Shape& shape, std::string_view name) {
    for (std::size_t i = 0; i < shape.memberCount; ++i) {
        if (shape.members[i].name == name) {
            return &shape.members[i];
        }
    }
    return nullptr;
}

// ---- nlohmann --------------------------------------------------------------------------

// Takes what the shape keeps out of the value (moved, not copied: a member may be a
// message's worth of text).
json Project(json&& value, const Shape& shape) {
    if (value.is_object()) {
        json out = json::object();
        for (std::size_t i = 0; i < shape.memberCount; ++i) {
            const Member& member = shape.members[i];
            const auto found = value.find(std::string(member.name));
            if (found != value.end()) {
                out[std::string(member.name)] = Project(std::move(*found), *member.shape);
            }
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        if (shape.elements != nullptr) {
            json::array_t& elements = out.get_ref<json::array_t&>();
            elements.reserve(value.size());
            for (json& element : value) {
                elements.push_back(Project(std::move(element), *shape.elements));
            }
        }
        return out;
    }
    return std::move(value);
}

// ---- the fast parser -------------------------------------------------------------------

namespace dom = simdjson::dom;

static_assert(kTextPadding >= simdjson::SIMDJSON_PADDING, "the fast parser reads past a text's end");

// Strings this long are given the fast parser's padding: a payload is one.
constexpr std::size_t kPaddedFrom = 256;

// Converts what the shape keeps of a value. False where nlohmann could hold the value
// differently: a number with a fraction or an exponent. A zero sets sawZero: nlohmann
// holds "-0" as a signed integer and "0" as an unsigned one, which the fast parser does
// not tell apart.
bool Convert(dom::element element, const Shape& shape, json& out, bool& sawZero) {
    switch (element.type()) {
        case dom::element_type::OBJECT: {
            out = json::object();
            dom::object object;
            if (element.get_object().get(object) != simdjson::SUCCESS) {
                return false;
            }
            for (const dom::key_value_pair field : object) {
                const Member* member = FindMember(shape, field.key);
                if (member == nullptr) {
                    continue;
                }
                json value;
                if (!Convert(field.value, *member->shape, value, sawZero)) {
                    return false;
                }
                // A later duplicate replaces the earlier one, as nlohmann's DOM does.
                out[std::string(field.key)] = std::move(value);
            }
            return true;
        }
        case dom::element_type::ARRAY: {
            out = json::array();
            if (shape.elements == nullptr) {
                return true;
            }
            dom::array array;
            if (element.get_array().get(array) != simdjson::SUCCESS) {
                return false;
            }
            json::array_t& elements = out.get_ref<json::array_t&>();
            elements.reserve(array.size());
            for (const dom::element item : array) {
                json value;
                if (!Convert(item, *shape.elements, value, sawZero)) {
                    return false;
                }
                elements.push_back(std::move(value));
            }
            return true;
        }
        case dom::element_type::STRING: {
            std::string_view text;
            if (element.get_string().get(text) != simdjson::SUCCESS) {
                return false;
            }
            if (text.size() >= kPaddedFrom) {
                std::string padded;
                padded.reserve(text.size() + kTextPadding);
                padded.assign(text);
                out = std::move(padded);
            } else {
                out = std::string(text);
            }
            return true;
        }
        case dom::element_type::INT64: {
            std::int64_t value = 0;
            if (element.get_int64().get(value) != simdjson::SUCCESS) {
                return false;
            }
            // nlohmann gives every integer written without a sign the unsigned type.
            sawZero = sawZero || value == 0;
            if (value >= 0) {
                out = static_cast<std::uint64_t>(value);
            } else {
                out = value;
            }
            return true;
        }
        case dom::element_type::UINT64: {
            std::uint64_t value = 0;
            if (element.get_uint64().get(value) != simdjson::SUCCESS) {
                return false;
            }
            out = value;
            return true;
        }
        case dom::element_type::BOOL: {
            bool value = false;
            if (element.get_bool().get(value) != simdjson::SUCCESS) {
                return false;
            }
            out = value;
            return true;
        }
        case dom::element_type::NULL_VALUE:
            out = nullptr;
            return true;
        case dom::element_type::DOUBLE:
        default:
            return false;
    }
}

// Parsers are kept for reuse (a new one allocates its buffers anew), but each one's
// buffers grow to the largest text it read: one that grew past this is let go after its
// text, so that a large message does not keep its buffers for the life of the process.
// Room for a message with a picture.
constexpr std::size_t kKeptCapacity = 512 * 1024;
// The fast parser sets aside about fourteen times a text's size before it starts (room
// for every value the text could hold); texts larger than this are read by nlohmann,
// whose memory follows what the text holds.
constexpr std::size_t kFastLimit = 1 << 20;
constexpr std::size_t kKeptParsers = 4;

class ParserPool {
public:
    std::unique_ptr<dom::parser> Take() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<dom::parser> parser = std::move(idle_.back());
                idle_.pop_back();
                return parser;
            }
        }
        return std::make_unique<dom::parser>();
    }

    void Give(std::unique_ptr<dom::parser> parser) {
        if (parser->capacity() > kKeptCapacity) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < kKeptParsers) {
            idle_.push_back(std::move(parser));
        }
    }

private:
    std::mutex mutex_;  // guards idle_; alone (13 in velmoraplugin/lock_order.h)
    std::vector<std::unique_ptr<dom::parser>> idle_;
};

ParserPool& Pool() {
    static ParserPool pool;
    return pool;
}

// The fast parser's answer, or false where nlohmann must answer instead: the fast
// parser refused the text (whatever the reason: nlohmann accepts some texts it does not,
// such as integers past 64 bits, and decides the rest), the text is not an object (read
// whole), the text is larger than kFastLimit, or a kept value is one it cannot represent
// as nlohmann would: a fraction, or a zero where the text holds a "-0" somewhere (rare in
// phone texts; base64 has no '-').
bool TryFast(const std::string& text, const Shape& shape, json& out) {
    if (text.size() > kFastLimit) {
        return false;
    }
    std::unique_ptr<dom::parser> parser = Pool().Take();
    dom::element root;
    bool sawZero = false;
    bool ok = parser->parse(text).get(root) == simdjson::SUCCESS && root.type() == dom::element_type::OBJECT &&
              Convert(root, shape, out, sawZero);
    Pool().Give(std::move(parser));
    return ok && !(sawZero && text.find("-0") != std::string::npos);
}

}  // namespace

json ReadWithDom(const std::string& text, Layer layer) {
    json whole = json::parse(text, nullptr, false);
    if (whole.is_discarded() || !whole.is_object()) {
        return whole;
    }
    return Project(std::move(whole), ShapeOf(layer));
}

json ReadFast(const std::string& text, Layer layer, bool* answeredFast) {
    json out;
    const bool fast = TryFast(text, ShapeOf(layer), out);
    if (answeredFast != nullptr) {
        *answeredFast = fast;
    }
    if (fast) {
        return out;  // moved: a conditional expression would copy it, a message's worth of text
    }
    return ReadWithDom(text, layer);
}

json Read(const std::string& text, Layer layer) { return ReadFast(text, layer, nullptr); }

}  // namespace MessageReader

}  // namespace Velmora
