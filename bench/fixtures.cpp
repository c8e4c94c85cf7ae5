/*
 * Builds deterministic phone messages for the benchmarks, with image sizes close to what the
 * caller asks for. Pixels are drawn from arithmetic and seeded noise, encoded in memory by
 * stb_image_write, and redrawn at another scale until the file size fits. The result goes through
 * the phone's base64 into a JSON payload, and Envelope wraps that payload as a whole message. The
 * default icon and each picture size are encoded once and kept for the process, so later messages
 * reuse the text.
 */
#include "fixtures.h"

#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#include <stb/stb_image_write.h>

#include "phone_messages.h"
#include "velmora_wire/wire.h"

namespace velmora_bench {

namespace {

// The stb writers may call this several times for one image, so it appends; `context` is the
// std::string that collects the file.
void Append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// A linear congruential generator whose state wraps at 32 bits, so a seed gives the same pixels
// everywhere. Next takes the upper 16 bits because the low bits of such a generator repeat
// quickly. `range` must not be 0; callers pass grain + 1.
struct Noise {
    std::uint32_t state;
    unsigned Next(unsigned range) {
        state = state * 1103515245u + 12345u;
        return (state >> 16) % range;
    }
};

// A round icon of side `side`: a clear ground, a disc of two colours with texture of
// strength `grain` (more grain, larger file).
std::string EncodePng(int side, unsigned grain, unsigned seed) {
    // Zero filled, so pixels skipped outside the disc stay fully transparent.
    std::vector<unsigned char> pixels(static_cast<std::size_t>(side) * side * 4, 0);
    Noise noise{seed * 2654435761u + 7};
    const double r = side / 2.0;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const double dx = x + 0.5 - r, dy = y + 0.5 - r;
            // Pixel centres are tested: with side 4, r is 2 and the corner gives 2.25 + 2.25 > 4,
            // so it stays clear.
            if (dx * dx + dy * dy > r * r) {
                continue;
            }
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * side + x) * 4];
            // The mask wraps bright values: at side 100, x = 99 gives 40 + 178, and noise of 48
            // makes 266, stored as 10.
            p[0] = static_cast<unsigned char>((40 + x * 180 / side + noise.Next(grain + 1)) & 0xFF);
            p[1] = static_cast<unsigned char>((120 + y * 100 / side + noise.Next(grain + 1)) & 0xFF);
            p[2] = static_cast<unsigned char>((200 - (x + y) * 60 / side + noise.Next(grain + 1)) & 0xFF);
            p[3] = 255;
        }
    }
    std::string png;
    stbi_write_png_to_func(Append, &png, side, side, 4, pixels.data(), side * 4);
    return png;
}

std::string EncodeJpeg(int width, int height, unsigned grain, unsigned seed) {
    std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height * 3);
    Noise noise{seed * 2246822519u + 3};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char* p = &pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            const double sky = std::sin(x * 0.01 + seed) * 40 + y * 120.0 / height;
            // fmod keeps the value below 256, so the conversion to a byte is defined: 250 + 60
            // becomes 54. sky stays between -40 and 160, so no channel goes negative.
            p[0] = static_cast<unsigned char>(std::fmod(90 + sky + noise.Next(grain + 1), 256.0));
            p[1] = static_cast<unsigned char>(std::fmod(70 + sky * 0.6 + noise.Next(grain + 1), 256.0));
            p[2] = static_cast<unsigned char>(std::fmod(160 - sky * 0.5 + noise.Next(grain + 1), 256.0));
        }
    }
    std::string jpeg;
    stbi_write_jpg_to_func(Append, &jpeg, width, height, 3, pixels.data(), 90);
    return jpeg;
}

// Grows the picture until its file reaches `bytes` (within a few per cent).
template <typename Encode>
std::string OfSize(std::size_t bytes, Encode encode) {
    double scale = 16;
    std::string file = encode(scale);
    // File size grows roughly with the square of the side, hence the square root: 1000 bytes
    // against a target of 4000 doubles the scale. It can shrink as well as grow, and after 40
    // corrections the last file is returned even if it is outside the 3% band.
    for (int step = 0; step < 40 && (file.size() < bytes * 0.97 || file.size() > bytes * 1.03); ++step) {
        scale *= std::sqrt(static_cast<double>(bytes) / static_cast<double>(file.size()));
        file = encode(scale);
    }
    return file;
}

}  // namespace

std::string PngIcon(std::size_t bytes, unsigned seed) {
    // The scale is cut to a whole side of at least 4, so a very small target ends at the smallest
    // icon instead of an empty image.
    return OfSize(bytes, [seed](double side) { return EncodePng(std::max(4, static_cast<int>(side)), 48, seed); });
}

std::string JpegPicture(std::size_t bytes, unsigned seed) {
    return OfSize(bytes, [seed](double side) {
        const int width = std::max(16, static_cast<int>(side));
        return EncodeJpeg(width, width * 3 / 4, 60, seed);
    });
}

std::string PhoneBase64Of(const std::string& bytes) { return velmora::phone::PhoneBase64(bytes); }

std::string Key(int id) {
    // The id itself keeps keys distinct where apps repeat: 1 and 98 both name app1.
    return "0|com.example.app" + std::to_string(id % 97) + "|" + std::to_string(id) + "|null|10086";
}

namespace {
// A base64 file of n bytes is 4/3 n characters, plus a line feed per 76 and some "\/".
constexpr double kBase64PerByte = 4.0 / 3.0 * 77.0 / 76.0 * 1.015;

const std::string& DefaultIcon() {
    // 20480 characters divided by about 1.371 asks for a PNG of some 14936 bytes.
    static const std::string icon = PhoneBase64Of(PngIcon(static_cast<std::size_t>(20 * 1024 / kBase64PerByte), 1));
    return icon;
}

const std::string& Picture(std::size_t base64Bytes) {
    static std::mutex mutex;
    static std::map<std::size_t, std::string> pictures;
    std::lock_guard<std::mutex> lock(mutex);
    // An empty entry means not built yet. The lock is held while encoding, so a size is built
    // once. The returned reference outlives the lock because std::map does not move its elements
    // on insertion and a filled entry is not changed again.
    std::string& picture = pictures[base64Bytes];
    if (picture.empty()) {
        picture = PhoneBase64Of(JpegPicture(static_cast<std::size_t>(base64Bytes / kBase64PerByte), 2));
    }
    return picture;
}
}  // namespace

std::string AddPayloadWithIcon(const std::string& sbnKey, const std::string& iconBase64, std::size_t pictureBase64) {
    nlohmann::json actions = nlohmann::json::array();
    // Only this action has "remoteInputs", as an explicit null; the other two omit the key.
    actions.push_back({{"title", "回复"}, {"intent", 101}, {"isIntentActivity", false}, {"remoteInputs", nullptr}});
    actions.push_back({{"title", "标记为已读"}, {"intent", 102}, {"isIntentActivity", false}});
    actions.push_back({{"title", "打开"}, {"intent", 103}, {"isIntentActivity", true}});
    nlohmann::json payload = {{"bzType", "add"},
                              {"sbnKey", sbnKey},
                              {"applock", false},
                              {"channelId", "chat_messages"},
                              {"smallIcon", iconBase64},
                              {"headerAppname", "聊天"},
                              {"style", 1},
                              {"when", 1766400000000ULL},
                              {"isClonedProfice", false},
                              {"contentTitle", "张伟"},
                              {"bigContentTitle", "张伟（工作群）"},
                              {"bigText",
                               "明天上午十点在三楼会议室开项目评审会，请带上最新的设计稿和测试报告。"
                               "如果时间不合适，请今天下班前回复我，我们再另约时间。"},
                              {"contentText", "明天上午十点在三楼会议室开项目评审会"},
                              {"actions", actions}};
    // With 0 the "largeIcon" key is absent, not empty.
    if (pictureBase64 > 0) {
        payload["largeIcon"] = Picture(pictureBase64);
    }
    return velmora::phone::Compact(payload);
}

std::string AddPayload(const std::string& sbnKey, std::size_t pictureBase64) {
    return AddPayloadWithIcon(sbnKey, DefaultIcon(), pictureBase64);
}

std::string RemovePayload(std::size_t keys) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < keys; ++i) {
        // Ids start at 1000, so these keys match messages from AddMessages only where its range
        // overlaps, as with first = 1000.
        list.push_back(Key(static_cast<int>(1000 + i)));
    }
    // The namespace is needed: unqualified, the name would find this function, which takes a
    // count.
    return velmora::phone::Compact(velmora::phone::RemovePayload(list));
}

std::string RemoveKeyPayload(const std::string& sbnKey) {
    return velmora::phone::Compact(velmora::phone::RemovePayload({sbnKey}));
}

std::string VerifyCodePayload(const std::string& code) {
    return nlohmann::json{{"bzType", "verifyCode"}, {"verifyCode", code}}.dump();
}

std::string Envelope(const std::string& payload) {
    return velmora::phone::Envelope(payload, "a1b2c3d4e5f60718", "我的手机");
}

std::vector<std::string> AddMessages(int first, int count, std::size_t pictureBase64) {
    std::vector<std::string> messages;
    // `count` must not be negative, as the cast would turn it into a huge capacity.
    messages.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        messages.push_back(Envelope(AddPayload(Key(first + i), pictureBase64)));
    }
    return messages;
}

}  // namespace velmora_bench
