// The differential check of the message reader: on one text, what the parser makes of
// the fast reading must equal what it makes of nlohmann's whole DOM, the way it read
// every message before. Shared by the reader's unit test and its fuzz target. Needs the
// plug-in's classes in-process (velmora_static) and the host logger's recorder.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostlog_control.h"
#include "velmoramgr/message_reader.h"
#include "velmoramgr/velmora_parser.h"

namespace velmora_test {

// Equal JSON values of equal JSON types: unlike nlohmann's ==, an unsigned and a signed
// integer of one value differ, and two discarded values are equal. Without recursion,
// as a text may nest deeper than a stack holds.
inline bool SameJson(const nlohmann::json& a, const nlohmann::json& b) {
    std::vector<std::pair<const nlohmann::json*, const nlohmann::json*>> pending{{&a, &b}};
    while (!pending.empty()) {
        const auto [x, y] = pending.back();
        pending.pop_back();
        if (x->type() != y->type() || x->size() != y->size()) {
            return false;
        }
        if (x->is_object()) {
            for (auto i = x->begin(), j = y->begin(); i != x->end(); ++i, ++j) {
                if (i.key() != j.key()) {
                    return false;
                }
                pending.emplace_back(&*i, &*j);
            }
        } else if (x->is_array()) {
            for (std::size_t k = 0; k < x->size(); ++k) {
                pending.emplace_back(&(*x)[k], &(*y)[k]);
            }
        } else if (!x->is_discarded() && *x != *y) {
            return false;
        }
    }
    return true;
}

// What the parser makes of one layer as it reads it: values and log lines, one text.
inline std::string WhatTheParserReads(const nlohmann::json& value, Velmora::MessageReader::Layer layer) {
    Velmora::VelmoraParser& parser = Velmora::VelmoraParser::GetInstance();
    std::ostringstream out;
    hostlog::ClearRecords();
    out << "object " << value.is_object() << " discarded " << value.is_discarded() << "\n";
    if (value.is_discarded()) {
        return out.str();
    }
    if (layer == Velmora::MessageReader::Layer::kEnvelope) {
        for (const char* member : {"packageName", "nodeId", "deviceName", "msgType", "dataContent"}) {
            out << member << "=" << parser.GetString(value, member) << "\n";
        }
        out << "has dataContent " << (value.is_object() && value.contains("dataContent")) << "\n";
    } else {
        for (const char* member : {"bzType", "pkgName", "verifyCode"}) {
            out << member << "=" << parser.GetString(value, member) << "\n";
        }
        out << "isClone=" << parser.GetBoolean(value, "isClone") << "\n";
        for (const std::string& key : parser.ParseSbnKeysVector(value)) {
            out << "key=" << key << "\n";
        }
        const Velmora::Notification n = parser.ParseNotification(value);
        out << "record " << n.sbnKey_ << "|" << n.type_ << "|" << n.packageName_ << "|" << n.channelId_ << "|"
            << n.smallIcon_ << "|" << n.headerAppname_ << "|" << n.style_ << "|" << n.when_ << "|" << n.isClonedProfice_
            << "|" << n.contentTitle_ << "|" << n.contentText_ << "|" << n.largeIcon_ << "\n";
        for (const Velmora::AndroidNotificationAction& action : n.actions_) {
            out << "action ";
            for (const wchar_t c : action.title) {
                out << static_cast<unsigned long>(c) << ",";
            }
            out << "|" << action.intent << "|" << action.isIntentActivity << "|" << action.remoteInputs << "\n";
        }
    }
    for (const hostlog::LogRecord& record : hostlog::Records()) {
        out << hostlog::LevelName(record.level) << " " << record.message << "\n";
    }
    return out.str();
}

// Empty when the reader agrees with the whole DOM on the text at both layers (and on the
// "dataContent" it carries, if any); otherwise what differs. The recorder must be
// installed with the threshold at DEBUG.
inline std::string ReaderDifference(const std::string& text) {
    using Velmora::MessageReader::Layer;
    const nlohmann::json whole = nlohmann::json::parse(text, nullptr, false);
    std::string difference;
    std::vector<std::string> texts{text};
    if (whole.is_object()) {
        const auto content = whole.find("dataContent");
        if (content != whole.end() && content->is_string()) {
            texts.push_back(content->get<std::string>());
        }
    }
    for (const std::string& one : texts) {
        const nlohmann::json oneWhole = nlohmann::json::parse(one, nullptr, false);
        for (const Layer layer : {Layer::kEnvelope, Layer::kPayload}) {
            const char* name = layer == Layer::kEnvelope ? "envelope" : "payload";
            const nlohmann::json fast = Velmora::MessageReader::Read(one, layer);
            const nlohmann::json dom = Velmora::MessageReader::ReadWithDom(one, layer);
            if (!SameJson(fast, dom)) {
                difference += std::string(name) + " reading differs: fast " +
                              fast.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + " dom " +
                              dom.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
                continue;
            }
            const std::string before = WhatTheParserReads(oneWhole, layer);
            const std::string after = WhatTheParserReads(fast, layer);
            if (before != after) {
                difference += std::string(name) + " parse differs:\n--- whole DOM\n" + before + "--- read\n" + after;
            }
        }
    }
    return difference;
}

}  // namespace velmora_test
