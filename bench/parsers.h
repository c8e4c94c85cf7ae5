// The ways of reading a message's two JSON layers that the benchmarks compare, each
// returning what it read (kept alive by the caller, so that nothing is optimised away):
// nlohmann building the whole DOM (the floor the targets are set against), nlohmann's SAX
// keeping only the members the parser reads, the plug-in's reader (simdjson, keeping only
// those members), simdjson's whole DOM, and a plain copy of the bytes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmora_bench {

struct TwoLayers {
    nlohmann::json envelope;
    nlohmann::json payload;
};

// nlohmann::json::parse of the envelope, then of its "dataContent".
TwoLayers NlohmannDom(const std::string& message);
// nlohmann's SAX interface, building only the members the parser reads, as the plug-in's
// reader gives them.
TwoLayers NlohmannSaxMembers(const std::string& message);
// The plug-in's reader of both layers.
TwoLayers Reader(const std::string& message);
// simdjson's DOM of both layers, everything kept (in the parser's buffers); answers the
// payload's member count.
std::size_t SimdjsonDom(const std::string& message);
// The bytes copied twice (a message's size, then its payload's): what no parser beats.
std::size_t CopyBytes(const std::string& message);

}  // namespace velmora_bench
