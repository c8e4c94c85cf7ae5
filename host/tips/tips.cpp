// The message center: tips are created here, filled by the caller and handed back to Show,
// which records a copy of every value and deletes the tip.
#include <cstdio>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#include "tips_control.h"

namespace {

using Obra::TipsSdk::TipsBase;
using Obra::TipsSdk::TipsNormal;

// One lock, a leaf: nothing outside this file is called while it is held.
struct State {
    std::mutex mutex;
    std::deque<hostsim::tips::TipsEntry> shown;                     // guarded by mutex
    std::size_t shownLimit = SIZE_MAX;                              // guarded by mutex
    std::set<const TipsBase*> live;                                 // tips made here, not shown; guarded by mutex
    std::function<std::uint64_t()> nowMs;                           // guarded by mutex
    std::function<void(const hostsim::tips::TipsEntry&)> listener;  // guarded by mutex
    std::uint64_t nextSequence = 1;                                 // guarded by mutex
    bool createFails = false;                                       // guarded by mutex
    bool centerOpen = false;                                        // guarded by mutex
    std::uint64_t createCalls = 0;                                  // guarded by mutex
};

// Never destroyed: a tip may be deleted by its creator during static destruction.
State& GetState() {
    static State* state = new State;
    return *state;
}

}  // namespace

namespace Obra {
namespace TipsSdk {

TipsMessage::~TipsMessage() = default;

TipsBase::~TipsBase() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.live.erase(this);
}

bool TipsBase::Init() { return true; }
void TipsBase::SetTitleTxt(const std::wstring& text) { titleTxt_ = text; }
void TipsBase::SetCloseDelay(std::uint64_t delayMs) { closeDelay_ = delayMs; }

TipsNormal::~TipsNormal() = default;
void TipsNormal::SetDescription(const std::wstring& text) { description_ = text; }
void TipsNormal::SetDescriptionLevel(const EnmTipsLevel& level) { descriptionLevel_ = level; }
void TipsNormal::SetContentTxt(const std::wstring& text) { contentTxt_ = text; }
void TipsNormal::SetBtnTxt(const std::wstring& text) { btnTxt_ = text; }
void TipsNormal::SetBtnSubTxt(const std::wstring& text) { btnSubTxt_ = text; }

TarnTipsManager* TarnTipsManager::GetInstance() {
    static TarnTipsManager instance;
    return &instance;
}

TipsBase* TarnTipsManager::CreateTips(void* owner, EnmTipsType type) {
    State& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        ++state.createCalls;
        if (state.createFails) return nullptr;
    }
    if (type != TIPS_TYPE_NORMAL) {
        std::fprintf(stderr, "[TarnTipsSDK] CreateTips: unknown tips type %d\n", static_cast<int>(type));
        return nullptr;
    }
    TipsNormal* tip = new TipsNormal;
    tip->owner_ = owner;
    tip->type_ = type;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.live.insert(tip);
    return tip;
}

void TarnTipsManager::Show(TipsBase* tip, TipsBase* second) {
    if (!tip) {
        std::fprintf(stderr, "[TarnTipsSDK] Show: null tip ignored\n");
        return;
    }
    State& state = GetState();
    // The time is read outside the lock: the time source has locks of its own.
    std::function<std::uint64_t()> nowMs;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        nowMs = state.nowMs;
    }
    const std::uint64_t atMs = nowMs ? nowMs() : 0;
    std::function<void(const hostsim::tips::TipsEntry&)> listener;
    hostsim::tips::TipsEntry recorded;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // Only a tip of ours that is still waiting may be taken over: anything else is
        // not ours to delete (a foreign object, or one already shown).
        if (state.live.erase(tip) == 0) {
            std::fprintf(stderr, "[TarnTipsSDK] Show: tip %p was not created here or was already shown\n",
                         static_cast<void*>(tip));
            return;
        }
        hostsim::tips::TipsEntry entry;
        entry.sequence = state.nextSequence++;
        entry.atMs = atMs;
        entry.owner = tip->owner_;
        entry.type = static_cast<int>(tip->type_);
        entry.second = second;
        entry.title = tip->titleTxt_;
        entry.closeDelayMs = tip->closeDelay_;
        entry.centerOpen = state.centerOpen;
        if (const TipsNormal* normal = dynamic_cast<const TipsNormal*>(tip)) {
            entry.description = normal->description_;
            entry.descriptionLevel = static_cast<int>(normal->descriptionLevel_);
            entry.content = normal->contentTxt_;
            entry.buttonText = normal->btnTxt_;
            entry.buttonSubText = normal->btnSubTxt_;
        }
        state.shown.push_back(entry);
        while (state.shown.size() > state.shownLimit) {
            state.shown.pop_front();
        }
        listener = state.listener;
        recorded = std::move(entry);
    }
    delete tip;
    if (listener) {
        listener(recorded);
    }
}

}  // namespace TipsSdk
}  // namespace Obra

namespace hostsim {
namespace tips {

std::vector<TipsEntry> ShownTips() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return std::vector<TipsEntry>(state.shown.begin(), state.shown.end());
}

void SetShownTipsLimit(std::size_t limit) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.shownLimit = limit;
    while (state.shown.size() > limit) {
        state.shown.pop_front();
    }
}

void ClearShownTips() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.shown.clear();
}

void SetCreateTipsFails(bool fails) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.createFails = fails;
}

std::uint64_t CreateTipsCallCount() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.createCalls;
}

std::size_t LiveTipsCount() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.live.size();
}

void SetShowListener(std::function<void(const TipsEntry&)> listener) {
    State& state = GetState();
    std::function<void(const TipsEntry&)> old;  // released after the lock
    std::lock_guard<std::mutex> lock(state.mutex);
    old = std::move(state.listener);
    state.listener = std::move(listener);
}

void SetCenterOpen(bool open) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.centerOpen = open;
}

bool CenterOpen() {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.centerOpen;
}

void SetTimeSource(std::function<std::uint64_t()> nowMs) {
    State& state = GetState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.nowMs = std::move(nowMs);
}

}  // namespace tips
}  // namespace hostsim
