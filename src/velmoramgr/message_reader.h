// Reads the two JSON layers of a phone message, keeping only the members the parser reads.
// A fast validating parser does the work; whatever it rejects or cannot represent exactly
// (numbers it does not hold as nlohmann would, nesting past its depth, texts over its
// size) is parsed by nlohmann instead, so that the parser sees the same values, and
// accepts and rejects the same texts, either way. Stateless for the caller; any thread.
#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace Velmora {

namespace MessageReader {

// Room a text should have beyond its end (in its string's capacity) for the fast parser
// to read it in place; a text without it is copied first. Read's strings of any length
// that might be read again (a payload) come with it.
constexpr std::size_t kTextPadding = 64;

// The layers of a message, each with the members its readers use.
enum class Layer {
    kEnvelope,  // the whole message: who sent it, and its "dataContent"
    kPayload,   // the "dataContent" text: every member any "bzType" reads
};

// The text's members that the parser reads, as nlohmann::json::parse would give them:
// a discarded value when the text is not JSON; the whole value when it is not an object.
// Of an object, the listed members only (the last of duplicates, as nlohmann keeps it);
// strings, numbers, booleans and nulls whole; arrays and objects only as deep as the
// parser looks into them, otherwise empty of the same kind.
nlohmann::json Read(const std::string& text, Layer layer);

// The same through nlohmann's DOM: what Read must answer for every text. For the
// differential checks and the benchmarks.
nlohmann::json ReadWithDom(const std::string& text, Layer layer);

// Read, telling whether the fast parser answered (false: nlohmann did).
nlohmann::json ReadFast(const std::string& text, Layer layer, bool* answeredFast);

}  // namespace MessageReader

}  // namespace Velmora
