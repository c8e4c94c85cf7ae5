// The host's tips library ("TarnTipsSDK.dll"): entries in the host's message center.
// The stand-in host's host/tips implements it and records every entry shown.
#pragma once

#include <cstdint>
#include <string>

#define TIPSSDK_API __attribute__((visibility("default")))

namespace Obra {
namespace TipsSdk {

enum EnmTipsType : int { TIPS_TYPE_NORMAL = 0 };
enum EnmTipsLevel : int { TIPS_LEVEL_NORMAL = 0 };

// The library's polymorphic root of all tips.
class TIPSSDK_API TipsMessage {
public:
    virtual ~TipsMessage();
};

class TIPSSDK_API TipsBase : public TipsMessage {
public:
    ~TipsBase() override;
    virtual bool Init();
    void SetTitleTxt(const std::wstring& text);
    void SetCloseDelay(std::uint64_t delayMs);

    std::wstring titleTxt_;
    std::uint64_t closeDelay_ = 0;
    // Set by CreateTips: the owner pointer and type it was asked for.
    void* owner_ = nullptr;
    EnmTipsType type_ = TIPS_TYPE_NORMAL;
};

class TIPSSDK_API TipsNormal : public TipsBase {
public:
    ~TipsNormal() override;
    void SetDescription(const std::wstring& text);
    void SetDescriptionLevel(const EnmTipsLevel& level);
    void SetContentTxt(const std::wstring& text);
    void SetBtnTxt(const std::wstring& text);
    void SetBtnSubTxt(const std::wstring& text);

    std::wstring description_;
    EnmTipsLevel descriptionLevel_ = TIPS_LEVEL_NORMAL;
    std::wstring contentTxt_;
    std::wstring btnTxt_;
    std::wstring btnSubTxt_;
};

class TIPSSDK_API TarnTipsManager {
public:
    // The process-wide manager; never null. Any thread.
    static TarnTipsManager* GetInstance();
    // A new tip owned by the caller until it is shown; a TipsNormal for type 0; or null.
    TipsBase* CreateTips(void* owner, EnmTipsType type);
    // Puts the tip into the message center and takes it over.
    void Show(TipsBase* tip, TipsBase* second);

private:
    TarnTipsManager() = default;
};

}  // namespace TipsSdk
}  // namespace Obra
