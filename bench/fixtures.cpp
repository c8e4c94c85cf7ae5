#include "fixtures.h"

#include <nlohmann/json.hpp>

#include "velmora_phone/wire.h"

namespace velmora_bench {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}  // namespace

std::string PhoneBase64(std::size_t bytes, unsigned seed) {
    std::string text;
    text.reserve(bytes + bytes / 32);
    unsigned state = seed * 2654435761u + 1;
    std::size_t column = 0;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        const char c = kAlphabet[(state >> 16) % 64];
        if (c == '/') {
            text += "\\/";
        } else {
            text += c;
        }
        if (++column == 76) {
            text += '\n';
            column = 0;
        }
    }
    text += "==";
    return text;
}

std::string Key(int id) { return velmora::phone::Key("com.example.chat", id); }

std::string AddPayload(const std::string& sbnKey, std::size_t pictureBytes) {
    nlohmann::json actions = nlohmann::json::array();
    actions.push_back({{"title", "回复"}, {"intent", 101}, {"isIntentActivity", false}, {"remoteInputs", nullptr}});
    actions.push_back({{"title", "标记为已读"}, {"intent", 102}, {"isIntentActivity", false}});
    actions.push_back({{"title", "打开"}, {"intent", 103}, {"isIntentActivity", true}});
    nlohmann::json payload = {{"bzType", "add"},
                              {"sbnKey", sbnKey},
                              {"applock", false},
                              {"channelId", "chat_messages"},
                              {"smallIcon", PhoneBase64(20 * 1024, 1)},
                              {"headerAppname", "聊天"},
                              {"style", 1},
                              {"when", 1766400000000ULL},
                              {"isClonedProfice", false},
                              {"contentTitle", "张伟"},
                              {"bigContentTitle", "张伟（工作群）"},
                              {"bigText", "明天上午十点在三楼会议室开项目评审会，请带上最新的设计稿和测试报告。"
                                          "如果时间不合适，请今天下班前回复我，我们再另约时间。"},
                              {"contentText", "明天上午十点在三楼会议室开项目评审会"},
                              {"actions", actions}};
    if (pictureBytes > 0) {
        payload["largeIcon"] = PhoneBase64(pictureBytes, 2);
    }
    return velmora::phone::Compact(payload);
}

std::string RemovePayload(std::size_t keys) {
    std::vector<std::string> list;
    for (std::size_t i = 0; i < keys; ++i) {
        list.push_back(Key(static_cast<int>(1000 + i)));
    }
    return velmora::phone::Compact(velmora::phone::RemovePayload(list));
}

std::string VerifyCodePayload() { return velmora::phone::Compact(velmora::phone::VerifyCodePayload("385172")); }

std::string Envelope(const std::string& payload) {
    return velmora::phone::Envelope(payload, "a1b2c3d4e5f60718", "我的手机");
}

}  // namespace velmora_bench
