// Phone messages for the benchmarks as a phone sends them: the payload serialised, then
// carried as a string in the envelope's "dataContent" (the phone simulator's own
// builders); icons are real PNG files and the picture a real JPEG, in base64 with a line
// feed after every 76 characters and every "/" written as "\/"; keys are distinct, across
// many apps.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora_bench {

// A PNG icon of about `bytes` bytes (a round, textured picture on a clear ground), and a
// JPEG photograph-like picture of about `bytes` bytes. Deterministic for a seed.
std::string PngIcon(std::size_t bytes, unsigned seed);
std::string JpegPicture(std::size_t bytes, unsigned seed);

// The phone's base64 of a file's bytes.
std::string PhoneBase64Of(const std::string& bytes);

// An "add" payload: Chinese UTF-8 title and body, three actions, a PNG icon whose base64
// is about 20 KB, and a JPEG picture whose base64 is about pictureBase64 bytes (none
// when 0). Each sbnKey gets the app its key names.
std::string AddPayload(const std::string& sbnKey, std::size_t pictureBase64);
// The same with a given icon (a phone's base64 text).
std::string AddPayloadWithIcon(const std::string& sbnKey, const std::string& iconBase64, std::size_t pictureBase64);
// A "remove" of `keys` keys, and a "verifyCode".
std::string RemovePayload(std::size_t keys);
// A "remove" of one key.
std::string RemoveKeyPayload(const std::string& sbnKey);
std::string VerifyCodePayload(const std::string& code = "385172");

// The whole message as the SDK delivers it.
std::string Envelope(const std::string& payload);

// Key number id: "0|com.example.app<id % 97>|<id>|null|10086", so that consecutive keys
// belong to different apps.
std::string Key(int id);

// `count` distinct "add" messages (keys first .. first + count - 1) of one size.
std::vector<std::string> AddMessages(int first, int count, std::size_t pictureBase64);

}  // namespace velmora_bench
