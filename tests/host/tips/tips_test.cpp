// The message center: what Show records, ownership of the tip, the failure switch, threads.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tips_control.h"

namespace {

using Obra::TipsSdk::TarnTipsManager;
using Obra::TipsSdk::TipsBase;
using Obra::TipsSdk::TipsNormal;

// The members are filled by position in the brace lists below, so their order matters: five texts,
// then the delay in milliseconds.
struct TipTexts {
    std::wstring title, description, content, button, buttonSub;
    std::uint64_t closeDelay;
};

// Creates a tip and fills it the way the plug-in does, with the given values.
TipsBase* MakeTip(void* owner, const TipTexts& texts) {
    // The new tip belongs to the caller until it is passed to Show. While the failure switch is on
    // this is null, and MakeTip hands the null on without touching it.
    TipsBase* tip = TarnTipsManager::GetInstance()->CreateTips(owner, Obra::TipsSdk::TIPS_TYPE_NORMAL);
    if (!tip) return nullptr;
    // The unchecked cast relies on TIPS_TYPE_NORMAL giving a TipsNormal, which a test below
    // confirms with dynamic_cast.
    TipsNormal* normal = static_cast<TipsNormal*>(tip);
    normal->SetTitleTxt(texts.title);
    normal->SetDescription(texts.description);
    normal->SetDescriptionLevel(Obra::TipsSdk::TIPS_LEVEL_NORMAL);
    normal->SetContentTxt(texts.content);
    normal->SetBtnTxt(texts.button);
    normal->SetBtnSubTxt(texts.buttonSub);
    normal->SetCloseDelay(texts.closeDelay);
    return tip;
}

// The record of shown tips is shared by the whole process, so each test starts by clearing it.
// Sequence numbers and the CreateTips count are not reset here, so the tests measure those from a
// value they read themselves.
class TipsTest : public ::testing::Test {
protected:
    void SetUp() override { hostsim::tips::ClearShownTips(); }
    void TearDown() override {
        // This runs even when an ASSERT leaves a test early, so the failure switch cannot spill
        // into the next test. Dropping the time source matters as well: a test's clock may refer
        // to a local variable that is gone by now.
        hostsim::tips::SetCreateTipsFails(false);
        hostsim::tips::SetTimeSource(nullptr);
    }
    // Only the address is used, as a recognisable owner pointer.
    int owner_ = 0;
};

TEST_F(TipsTest, ManagerIsOneAndNeverNull) {
    ASSERT_NE(TarnTipsManager::GetInstance(), nullptr);
    TarnTipsManager* other = nullptr;
    // The temporary thread is joined within this statement, so the other thread's answer is
    // written before it is compared.
    std::thread([&] { other = TarnTipsManager::GetInstance(); }).join();
    EXPECT_EQ(other, TarnTipsManager::GetInstance());
}

TEST_F(TipsTest, TypeZeroCreatesANormalTipThatStoresItsValues) {
    TipsBase* tip = TarnTipsManager::GetInstance()->CreateTips(&owner_, Obra::TipsSdk::TIPS_TYPE_NORMAL);
    ASSERT_NE(tip, nullptr);
    TipsNormal* normal = dynamic_cast<TipsNormal*>(tip);
    ASSERT_NE(normal, nullptr);
    EXPECT_TRUE(tip->Init());
    normal->SetTitleTxt(L"T");
    normal->SetDescription(L"D");
    normal->SetContentTxt(L"C");
    normal->SetBtnTxt(L"B1");
    normal->SetBtnSubTxt(L"B2");
    normal->SetCloseDelay(30000);
    EXPECT_EQ(normal->titleTxt_, L"T");
    EXPECT_EQ(normal->description_, L"D");
    EXPECT_EQ(normal->contentTxt_, L"C");
    EXPECT_EQ(normal->btnTxt_, L"B1");
    EXPECT_EQ(normal->btnSubTxt_, L"B2");
    EXPECT_EQ(normal->closeDelay_, 30000u);
    EXPECT_EQ(normal->owner_, &owner_);
    // A tip counts as live from its creation, before any Show, and deleting it directly brings the
    // count back to zero.
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 1u);
    delete tip;  // the creator may still drop a tip it never showed
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 0u);
}

TEST_F(TipsTest, TwoHandOffsMakeTwoEntriesWithEveryValue) {
    std::uint64_t now = 1500;
    // The clock reads the variable by reference, so assigning to it moves the time: the first tip
    // is stamped 1500 and the second 2500.
    hostsim::tips::SetTimeSource([&now] { return now; });
    const TipTexts first{L"NotificationTitle", L"description", L"NotificationContent", L"Button1", L"Button2", 30000};
    // This set differs from the first in every value and has characters outside ASCII, one of them
    // beyond 16 bits, so mixed-up fields or narrowed text would show.
    const TipTexts second{L"\u6807\u9898 \U0001F600", L"d2", L"c2", L"b2", L"s2", 5};
    int secondTipMarker = 0;

    TarnTipsManager::GetInstance()->Show(MakeTip(&owner_, first), nullptr);
    now = 2500;
    // The second argument is really the address of an int, so Show may record the pointer but must
    // not read through it. The null owner shows that a tip needs none.
    TarnTipsManager::GetInstance()->Show(MakeTip(nullptr, second), reinterpret_cast<TipsBase*>(&secondTipMarker));

    // The entries are held in a vector of the test's own, so clearing the record later leaves them
    // intact.
    const std::vector<hostsim::tips::TipsEntry> shown = hostsim::tips::ShownTips();
    ASSERT_EQ(shown.size(), 2u);
    struct Expect {
        const TipTexts* texts;
        std::uint64_t sequence, atMs;
        const void* owner;
        const void* second;
    };
    // Earlier tests may have used up numbers, so the first entry sets the base. If it is 5, the
    // second must be 6, and the tip shown after the clear 7.
    const std::uint64_t base = shown[0].sequence;
    const Expect expects[] = {{&first, base, 1500, &owner_, nullptr},
                              {&second, base + 1, 2500, nullptr, &secondTipMarker}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const hostsim::tips::TipsEntry& e = shown[i];
        const Expect& x = expects[i];
        EXPECT_EQ(e.sequence, x.sequence);
        EXPECT_EQ(e.atMs, x.atMs);
        EXPECT_EQ(e.owner, x.owner);
        EXPECT_EQ(e.second, x.second);
        EXPECT_EQ(e.type, 0);
        EXPECT_EQ(e.descriptionLevel, 0);
        EXPECT_EQ(e.title, x.texts->title);
        EXPECT_EQ(e.description, x.texts->description);
        EXPECT_EQ(e.content, x.texts->content);
        EXPECT_EQ(e.buttonText, x.texts->button);
        EXPECT_EQ(e.buttonSubText, x.texts->buttonSub);
        EXPECT_EQ(e.closeDelayMs, x.texts->closeDelay);
    }
    // Both tips were taken over and deleted (the sanitizer pass reports a leak otherwise).
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 0u);

    hostsim::tips::ClearShownTips();
    EXPECT_TRUE(hostsim::tips::ShownTips().empty());
    TarnTipsManager::GetInstance()->Show(MakeTip(&owner_, first), nullptr);
    ASSERT_EQ(hostsim::tips::ShownTips().size(), 1u);
    EXPECT_EQ(hostsim::tips::ShownTips()[0].sequence, base + 2);  // numbering goes on after a clear
}

TEST_F(TipsTest, CreateTipsAnswersNullWhileSetToFail) {
    const std::uint64_t before = hostsim::tips::CreateTipsCallCount();
    hostsim::tips::SetCreateTipsFails(true);
    EXPECT_EQ(TarnTipsManager::GetInstance()->CreateTips(&owner_, Obra::TipsSdk::TIPS_TYPE_NORMAL), nullptr);
    EXPECT_EQ(TarnTipsManager::GetInstance()->CreateTips(&owner_, Obra::TipsSdk::TIPS_TYPE_NORMAL), nullptr);
    // Refused calls count too: two failures give before + 2, and the success after the switch is
    // turned off gives before + 3.
    EXPECT_EQ(hostsim::tips::CreateTipsCallCount(), before + 2);
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 0u);

    hostsim::tips::SetCreateTipsFails(false);
    TipsBase* tip = TarnTipsManager::GetInstance()->CreateTips(&owner_, Obra::TipsSdk::TIPS_TYPE_NORMAL);
    EXPECT_NE(tip, nullptr);
    EXPECT_EQ(hostsim::tips::CreateTipsCallCount(), before + 3);
    delete tip;
}

TEST_F(TipsTest, UnknownTypeGivesNull) {
    // The value 3 is refused without leaving a half-made tip behind, as the live count shows.
    EXPECT_EQ(TarnTipsManager::GetInstance()->CreateTips(&owner_, static_cast<Obra::TipsSdk::EnmTipsType>(3)), nullptr);
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 0u);
}

TEST_F(TipsTest, ShowIgnoresNullAndTipsItDidNotCreate) {
    TarnTipsManager::GetInstance()->Show(nullptr, nullptr);
    // Not created by the manager: neither recorded nor deleted (deleting a stack object
    // would crash).
    TipsNormal foreign;
    foreign.SetTitleTxt(L"foreign");
    TarnTipsManager::GetInstance()->Show(&foreign, nullptr);
    EXPECT_TRUE(hostsim::tips::ShownTips().empty());
    // The title is still readable and unchanged, so the refused tip was neither emptied nor
    // destroyed.
    EXPECT_EQ(foreign.titleTxt_, L"foreign");
}

TEST_F(TipsTest, ConcurrentShowsAreAllRecorded) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                const std::wstring tag = std::to_wstring(t) + L":" + std::to_wstring(i);
                // All five texts carry the same tag, such as "3:17" for thread 3 and its tip 17,
                // and the close delay carries the thread number. A finished entry thus tells where
                // it came from and whether values of two tips were mixed.
                TipsBase* tip = MakeTip(nullptr, {tag, tag, tag, tag, tag, static_cast<std::uint64_t>(t)});
                // A failed ASSERT leaves only this thread's lambda; the other threads go on, and
                // the total below then falls short of 1600.
                ASSERT_NE(tip, nullptr);
                TarnTipsManager::GetInstance()->Show(tip, nullptr);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const auto shown = hostsim::tips::ShownTips();
    // This must be an ASSERT, because the sequence check below dereferences the ends of a set that
    // would be empty without entries.
    ASSERT_EQ(shown.size(), static_cast<std::size_t>(kThreads * kPerThread));
    std::set<std::uint64_t> sequences;
    std::set<std::wstring> tags;
    std::vector<int> nextPerThread(kThreads, 0);
    for (const auto& entry : shown) {
        sequences.insert(entry.sequence);
        tags.insert(entry.title);
        // Every value of an entry comes from the same tip.
        EXPECT_EQ(entry.content, entry.title);
        EXPECT_EQ(entry.buttonSubText, entry.title);
        // Each thread's tips appear in the order that thread showed them.
        const int t = static_cast<int>(entry.closeDelayMs);
        // Entries of different threads may interleave freely, but for thread 3 the first must be
        // "3:0", the next "3:1" and so on; the counter moves on with each entry of that thread.
        EXPECT_EQ(entry.title, std::to_wstring(t) + L":" + std::to_wstring(nextPerThread[t]++));
    }
    EXPECT_EQ(sequences.size(), shown.size());
    // The numbers are distinct, so a span equal to their count leaves no hole: 1600 entries
    // starting at 10 must end at 1609.
    EXPECT_EQ(*sequences.rbegin() - *sequences.begin() + 1, shown.size());  // no gaps
    EXPECT_EQ(tags.size(), shown.size());
    EXPECT_EQ(hostsim::tips::LiveTipsCount(), 0u);
}

}  // namespace

namespace {

// The listener gets each shown tip once it is recorded, and nothing for a refused Show.
TEST_F(TipsTest, ShowListenerHearsEachRecordedTip) {
    std::vector<hostsim::tips::TipsEntry> heard;
    std::vector<std::size_t> recordedWhenHeard;
    // The listener writes to local vectors by reference, so it has to be removed before this test
    // returns.
    hostsim::tips::SetShowListener([&](const hostsim::tips::TipsEntry& entry) {
        heard.push_back(entry);
        recordedWhenHeard.push_back(hostsim::tips::ShownTips().size());  // its lock is free here
    });
    TipsBase* tip = MakeTip(&owner_, {L"Invoice", L"due", L"Ready 好", L"Open", L"", 30000});
    ASSERT_NE(tip, nullptr);
    TarnTipsManager::GetInstance()->Show(tip, nullptr);
    // The first Show took the tip over and deleted it, so this pointer may serve only as an
    // address to compare. The refusal must come without reading the tip.
    TarnTipsManager::GetInstance()->Show(tip, nullptr);  // shown already: refused, not heard
    hostsim::tips::SetShowListener(nullptr);
    // With the listener removed, this tip is recorded but not heard, hence one heard entry against
    // two shown ones at the end.
    TarnTipsManager::GetInstance()->Show(MakeTip(&owner_, {L"Later", L"", L"", L"", L"", 0}), nullptr);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].title, L"Invoice");
    EXPECT_EQ(heard[0].description, L"due");
    EXPECT_EQ(heard[0].content, L"Ready 好");
    EXPECT_EQ(heard[0].closeDelayMs, 30000u);
    // A size of 1 inside the callback proves that the entry was stored before the listener was
    // called.
    EXPECT_EQ(recordedWhenHeard[0], 1u);
    EXPECT_EQ(hostsim::tips::ShownTips().size(), 2u);
}

}  // namespace
