// Realistic phone messages for the benchmarks, built the way the phone writes them: the
// payload serialised, then carried as a string in the envelope's "dataContent".
#pragma once

#include <cstddef>
#include <string>

namespace velmora_bench {

// Base64 text of about `bytes` characters as the phone's encoder writes it: a line feed
// after every 76 characters, and every slash escaped as backslash-slash.
std::string PhoneBase64(std::size_t bytes, unsigned seed);

// An "add" payload: Chinese UTF-8 title and body, three actions, a 20 KB icon, and a
// picture of pictureBytes (none when 0).
std::string AddPayload(const std::string& sbnKey, std::size_t pictureBytes);
// A "remove" of `keys` keys, and a "verifyCode".
std::string RemovePayload(std::size_t keys);
std::string VerifyCodePayload();

// The whole message as the SDK delivers it.
std::string Envelope(const std::string& payload);

// The keys the fixtures use: "0|com.example.chat|<id>|null|10086".
std::string Key(int id);

}  // namespace velmora_bench
