/*
 * Reads the same two-layer phone message in several ways, so that their costs can be compared. The
 * JSON readers parse the envelope first and then the string in its "dataContent" as a second JSON
 * text. The nlohmann and plug-in variants return both layers, the simdjson one a member count, and
 * a plain byte copy serves as a yardstick without parsing. MembersSax filters events through a
 * tree of Shape constants, building just the members named there.
 */
#include "parsers.h"

#include <simdjson.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "velmoramgr/message_reader.h"

namespace velmora_bench {

using nlohmann::json;

TwoLayers NlohmannDom(const std::string& message) {
    TwoLayers out;
    // With exceptions off, bad text gives a discarded value. That is not an object, so the lookup
    // below falls through to end() and the payload is left untouched.
    out.envelope = json::parse(message, nullptr, false);
    const auto content = out.envelope.is_object() ? out.envelope.find("dataContent") : out.envelope.end();
    if (content != out.envelope.end() && content->is_string()) {
        out.payload = json::parse(content->get_ref<const std::string&>(), nullptr, false);
    }
    return out;
}

namespace {

// What of a value is kept, as the plug-in's reader keeps it.
struct Shape {
    // The views point at string literals and the pointers at the constants below, so both last for
    // the whole program.
    std::vector<std::pair<std::string_view, const Shape*>> members;  // of an object
    const Shape* elements = nullptr;                                 // of an array
};
// Neither members nor elements: a plain value is kept as it is, while an object or array found in
// its place is kept empty.
const Shape kScalar{};
const Shape kAction{
    {{"title", &kScalar}, {"intent", &kScalar}, {"isIntentActivity", &kScalar}, {"remoteInputs", &kScalar}}};
const Shape kActions{{}, &kAction};
const Shape kKeys{{}, &kScalar};
const Shape kEnvelope{{{"packageName", &kScalar},
                       {"nodeId", &kScalar},
                       {"deviceName", &kScalar},
                       {"msgType", &kScalar},
                       {"dataContent", &kScalar}}};
const Shape kPayload{{{"bzType", &kScalar},          {"sbnKeys", &kKeys},        {"sbnKey", &kScalar},
                      {"pkgName", &kScalar},         {"isClone", &kScalar},      {"verifyCode", &kScalar},
                      {"applock", &kScalar},         {"channelId", &kScalar},    {"smallIcon", &kScalar},
                      {"headerAppname", &kScalar},   {"style", &kScalar},        {"when", &kScalar},
                      {"isClonedProfice", &kScalar}, {"contentTitle", &kScalar}, {"contentText", &kScalar},
                      {"bigContentTitle", &kScalar}, {"bigText", &kScalar},      {"texts", &kScalar},
                      {"largeIcon", &kScalar},       {"actions", &kActions}}};

// Builds the kept part of the text as events arrive; whatever is not kept is skipped
// without a value being made (the lexer still makes every string).
class MembersSax : public nlohmann::json_sax<json> {
public:
    explicit MembersSax(const Shape& shape) : rootShape_(&shape) {}

    bool null() override { return Place(json(nullptr)); }
    bool boolean(bool v) override { return Place(json(v)); }
    bool number_integer(number_integer_t v) override { return Place(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return Place(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return Place(json(v)); }
    // Moved out of the lexer's string, which the SAX interface permits, so a long icon text is not
    // copied.
    bool string(string_t& v) override { return Place(json(std::move(v))); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return Open(json::object()); }
    bool end_object() override { return Close(); }
    bool start_array(std::size_t) override { return Open(json::array()); }
    bool end_array() override { return Close(); }
    bool key(string_t& name) override {
        // Inside a skipped container the top frame still belongs to an outer one, whose current
        // key must not change.
        if (skip_ > 0) {
            return true;
        }
        Frame& top = frames_.back();
        // Cleared first, so that the value of an unlisted name is dropped instead of landing under
        // the previous key.
        top.keyShape = nullptr;
        for (const auto& member : top.shape->members) {
            if (member.first == name) {
                top.key = name;
                top.keyShape = member.second;
            }
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    json root;

private:
    // One open container that is being kept. value points into its parent, which gains no new
    // entries until this container closes, so the pointer stays good.
    struct Frame {
        json* value;
        const Shape* shape;
        std::string key;
        const Shape* keyShape = nullptr;
    };

    // Where the next value goes and its shape; null when it is not kept.
    json* Slot(json&& v, const Shape** shape) {
        if (frames_.empty()) {
            root = std::move(v);
            *shape = rootShape_;
            return &root;
        }
        Frame& top = frames_.back();
        if (top.value->is_object()) {
            // v has not been moved from here; the caller simply lets it go.
            if (top.keyShape == nullptr) {
                return nullptr;
            }
            *shape = top.keyShape;
            json& slot = (*top.value)[top.key];
            slot = std::move(v);  // a later duplicate replaces the earlier one
            return &slot;
        }
        if (top.shape->elements == nullptr) {
            return nullptr;
        }
        *shape = top.shape->elements;
        // Growing the array may move its elements, but no open frame points at one of them: an
        // element's frame is popped before the next element arrives.
        top.value->push_back(std::move(v));
        return &top.value->back();
    }
    bool Place(json&& v) {
        if (skip_ == 0) {
            const Shape* shape = nullptr;
            Slot(std::move(v), &shape);
        }
        return true;
    }
    bool Open(json&& container) {
        if (skip_ > 0) {
            // Counts depth, so that the matching end is recognised. For "title": {"a": [1]} the
            // object is kept empty and sets skip_ to 1, the array makes it 2, and the two ends
            // bring it back to 0.
            ++skip_;
            return true;
        }
        // Asked before the move below, which leaves container null.
        const bool object = container.is_object();
        const Shape* shape = nullptr;
        json* slot = Slot(std::move(container), &shape);
        // shape is set only when there is a slot, so the null test has to come first.
        if (slot == nullptr || (object ? shape->members.empty() : shape->elements == nullptr)) {
            skip_ = 1;  // kept empty, or not kept: its contents are not
            return true;
        }
        frames_.push_back(Frame{slot, shape, {}, nullptr});
        return true;
    }
    bool Close() {
        if (skip_ > 0) {
            --skip_;
        } else {
            frames_.pop_back();
        }
        return true;
    }

    const Shape* rootShape_;
    std::vector<Frame> frames_;
    std::size_t skip_ = 0;
};

json SaxRead(const std::string& text, const Shape& shape) {
    MembersSax sax(shape);
    // The last argument makes text after the value an error, as the plain parse does by default.
    if (!json::sax_parse(text, &sax, json::input_format_t::json, true)) {
        return json(json::value_t::discarded);
    }
    // An array at the top was kept empty, since the root shapes have no elements: "[1,2]" arrives
    // here as [] and is parsed again to get its contents.
    if (!sax.root.is_object()) {
        return json::parse(text, nullptr, false);  // read whole, as the reader does
    }
    // A member of a local is not moved implicitly; without the move the whole tree would be
    // copied.
    return std::move(sax.root);
}

}  // namespace

TwoLayers NlohmannSaxMembers(const std::string& message) {
    TwoLayers out;
    out.envelope = SaxRead(message, kEnvelope);
    const auto content = out.envelope.is_object() ? out.envelope.find("dataContent") : out.envelope.end();
    if (content != out.envelope.end() && content->is_string()) {
        out.payload = SaxRead(content->get_ref<const std::string&>(), kPayload);
    }
    return out;
}

TwoLayers Reader(const std::string& message) {
    using Velmora::MessageReader::Layer;
    TwoLayers out;
    out.envelope = Velmora::MessageReader::Read(message, Layer::kEnvelope);
    const auto content = out.envelope.is_object() ? out.envelope.find("dataContent") : out.envelope.end();
    if (content != out.envelope.end() && content->is_string()) {
        out.payload = Velmora::MessageReader::Read(content->get_ref<const std::string&>(), Layer::kPayload);
    }
    return out;
}

std::size_t SimdjsonDom(const std::string& message) {
    // Static, so the buffers are reused from call to call, which also means calls must not
    // overlap. Two parsers are needed because content points into the outer one's memory, and a
    // second parse on that parser would overwrite it.
    static simdjson::dom::parser outer;
    static simdjson::dom::parser inner;
    simdjson::dom::element envelope;
    if (outer.parse(message).get(envelope) != simdjson::SUCCESS) {
        return 0;
    }
    std::string_view content;
    // A failed lookup is carried along the chain, so an envelope that is no object, a missing
    // member and a non-string all end here with 0.
    if (envelope["dataContent"].get_string().get(content) != simdjson::SUCCESS) {
        return 0;
    }
    simdjson::dom::object payload;
    // The flag lets simdjson copy the text into a padded buffer, as it reads past the end and
    // content has no padding of its own.
    if (inner.parse(content.data(), content.size(), true).get(payload) != simdjson::SUCCESS) {
        return 0;
    }
    return payload.size();
}

std::size_t CopyBytes(const std::string& message) {
    static std::string first;
    static std::string second;
    // The static strings keep their capacity, so repeated calls measure copying rather than
    // allocation. A message of 1,600 bytes copies 1,600 and then 1,500, and returns 3,100.
    first.assign(message);
    second.assign(message.data(), message.size() * 15 / 16);  // about the payload's size
    return first.size() + second.size();
}

}  // namespace velmora_bench
