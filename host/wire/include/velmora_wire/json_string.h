// The one writer of a text as a JSON string for every side that writes JSON by hand (the
// wire's messages, the scripted host's report): byte for byte what nlohmann's writer gives,
// with its replacement of bytes that are not UTF-8, without building a value first.
#pragma once

#include <cstddef>
#include <string_view>

namespace velmora {
namespace phone {

// The most WriteJsonString may write for text: its quotes and six bytes a byte.
std::size_t JsonStringRoom(std::string_view text);
// text as a JSON string, quotes included, at w, which has room for JsonStringRoom(text)
// bytes; answers the end.
char* WriteJsonString(std::string_view text, char* w);

}  // namespace phone
}  // namespace velmora
