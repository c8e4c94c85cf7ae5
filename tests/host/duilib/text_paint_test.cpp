// How a wrapped text is drawn: at the toolkit's line height, whole lines only, and a cut
// text ends in an ellipsis; and what a long text costs to count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "duilib_fixture.h"
#include "hostsim/desktop.h"

namespace duilib_test {
namespace {

std::wstring Glyphs(int n) { return std::wstring(static_cast<std::size_t>(n), L'汉'); }

// n short paragraphs of three glyphs: one line each.
std::wstring ShortLines(int n) {
    std::wstring text;
    for (int i = 0; i < n; ++i) text += (i ? L"\n" : L"") + Glyphs(3);
    return text;
}

// One run of rows that hold ink, and how far right its ink reaches.
struct Band {
    int top = 0;
    int bottom = 0;  // exclusive
    int right = 0;   // exclusive
};

std::vector<Band> InkBands(const Rendered& shot, const RECT& rc) {
    std::vector<Band> bands;
    bool inBand = false;
    for (int y = rc.top; y < rc.bottom; ++y) {
        int right = 0;
        for (int x = rc.left; x < rc.right; ++x) {
            if (Rendered::Dark(shot.At(x, y))) right = x + 1;
        }
        if (right == 0) {
            inBand = false;
            continue;
        }
        if (!inBand) bands.push_back(Band{y, y, 0});
        inBand = true;
        bands.back().bottom = y + 1;
        bands.back().right = std::max(bands.back().right, right);
    }
    return bands;
}

TEST_F(DuiLibTest, WrappedTextShowsWholeLinesAtItsLineHeightAndMarksACut) {
    constexpr int kX = 300, kY = 400;
    constexpr int kPitch = 19;
    struct Case {
        const char* what;
        std::wstring text;
        int height;     // of the control
        int bands;      // lines drawn
        bool ellipsis;  // the last drawn line reaches further right than the first
    };
    const Case cases[] = {
        {"fits exactly", ShortLines(3), 57, 3, false},
        {"one line too many", ShortLines(4), 57, 3, true},
        // 3 px more than three lines: a fourth line would show in part; none is drawn.
        {"room for a part of a line", ShortLines(12), 60, 3, true},
        {"a taller control shows more", ShortLines(4), 76, 4, false},
        {"one long word", std::wstring(300000, L'a'), 57, 3, false},
    };
    HWND hwnd = Open(L"lines.xml", kX, kY);
    ASSERT_NE(hwnd, nullptr);
    OnUi([&] { wnd_->ShowWindow(true, false); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RECT pos{};
        OnUi([&] {
            DuiLib::CControlUI* rich = wnd_->Manager().FindControl(L"rich");
            rich->SetFixedHeight(c.height);
            rich->SetText(c.text.c_str());
            pos = rich->GetPos();
        });
        const std::string path = testing::TempDir() + "duilib_lines.png";
        ASSERT_TRUE(hostsim::desktop::RenderToPng(path));
        Rendered shot(path);
        ASSERT_TRUE(shot.ok());
        const RECT control{kX + pos.left, kY + pos.top, kX + pos.right, kY + pos.bottom};
        ASSERT_EQ(control.bottom - control.top, c.height);
        const std::vector<Band> bands =
            InkBands(shot, RECT{control.left, control.top, control.right, control.bottom + 20});
        ASSERT_EQ(static_cast<int>(bands.size()), c.bands);
        for (std::size_t i = 0; i < bands.size(); ++i) {
            // Each line in its own pitch, wholly inside the control.
            EXPECT_GE(bands[i].top, control.top + static_cast<int>(i) * kPitch) << i;
            EXPECT_LE(bands[i].bottom, control.top + static_cast<int>(i + 1) * kPitch) << i;
            if (i > 0) EXPECT_EQ(bands[i].top - bands[i - 1].top, kPitch) << i;
        }
        if (c.ellipsis) {
            EXPECT_GT(bands.back().right, bands.front().right + 4);
        } else if (c.text.size() < 100) {
            EXPECT_EQ(bands.back().right, bands.front().right);
        }
    }
}

TEST_F(DuiLibTest, LineCountIsExactUpToItsBoundWhateverTheTextCosts) {
    ASSERT_NE(Open(L"text.xml"), nullptr);
    struct Case {
        const char* what;
        std::wstring text;
        int lines;
    };
    const Case cases[] = {
        {"ninety-nine lines", ShortLines(99), 99},
        {"a hundred lines", ShortLines(100), 100},
        {"one more than is counted", ShortLines(101), 101},
        {"many more", ShortLines(5000), 101},
        // 140 px holds ten CJK glyphs: 1,000 lines in one paragraph.
        {"one long paragraph", Glyphs(10000), 101},
        {"one word of 300,000 letters", std::wstring(300000, L'a'), 101},
        {"sixteen MiB of line breaks", std::wstring(std::size_t{16} << 20, L'\n'), 101},
    };
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
        ASSERT_NE(rich, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            rich->SetText(c.text.c_str());
            EXPECT_EQ(rich->GetLineCount(), c.lines);
        }
        // Zero-width spaces never fill a line: the count stops at what it laid out.
        rich->SetText(std::wstring(1 << 20, L'\u200B').c_str());
        EXPECT_GE(rich->GetLineCount(), 1);
        EXPECT_LE(rich->GetLineCount(), 101);
    });
}

// What a control's rectangle holds, as rendered now.
struct Shot {
    RECT control{};
    std::vector<Band> bands;
    std::vector<std::uint32_t> pixels;
};

class ReplyBoxTest : public DuiLibTest {
protected:
    static constexpr int kX = 300, kY = 400;
    void SetUp() override {
        DuiLibTest::SetUp();
        hwnd_ = Open(L"reply.xml", kX, kY);
        ASSERT_NE(hwnd_, nullptr);
        OnUi([&] { wnd_->ShowWindow(true, false); });
    }
    Shot Take(const wchar_t* name) {
        RECT pos{};
        OnUi([&] { pos = wnd_->Manager().FindControl(name)->GetPos(); });
        // One file per test: the suite's tests run side by side in processes of their own.
        const std::string path = testing::TempDir() + "duilib_" +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png";
        EXPECT_TRUE(hostsim::desktop::RenderToPng(path));
        Rendered shot(path);
        Shot out;
        out.control = RECT{kX + pos.left, kY + pos.top, kX + pos.right, kY + pos.bottom};
        if (!shot.ok()) return out;
        out.bands = InkBands(shot, out.control);
        for (int y = out.control.top; y < out.control.bottom; ++y)
            for (int x = out.control.left; x < out.control.right; ++x) out.pixels.push_back(shot.At(x, y));
        return out;
    }
    HWND hwnd_ = nullptr;
};

TEST_F(ReplyBoxTest, ALongReplyScrollsToKeepTheCaretInViewAndIsNeverCut) {
    // Seven short lines, then a long last one: more than the box's four.
    const std::wstring text = ShortLines(7) + L"\n" + Glyphs(9);
    OnUi([&] {
        DuiLib::CControlUI* reply = wnd_->Manager().FindControl(L"reply");
        reply->SetText(text.c_str());
        wnd_->Manager().SetFocus(reply);
        SendMessageW(hwnd_, hostsim::desktop::EM_SETSEL, text.size(), text.size());
    });
    const Shot atEnd = Take(L"reply");
    ASSERT_FALSE(atEnd.bands.empty());
    // The caret's line, the long one, is the last line shown, inside the box, whole: no "…"
    // stands in for it.
    const int glyph = 14;
    EXPECT_GE(atEnd.bands.back().right - atEnd.control.left, 8 * glyph);
    EXPECT_LE(atEnd.bands.back().bottom, atEnd.control.bottom);
    for (std::size_t i = 0; i + 1 < atEnd.bands.size(); ++i) {
        EXPECT_LE(atEnd.bands[i].right - atEnd.control.left, 4 * glyph) << "line " << i << " is no short one";
    }
    // The caret back at the start: the view follows it to the top.
    OnUi([&] { SendMessageW(hwnd_, hostsim::desktop::EM_SETSEL, 0, 0); });
    const Shot atStart = Take(L"reply");
    ASSERT_FALSE(atStart.bands.empty());
    EXPECT_LT(atStart.bands.front().top, atStart.control.top + 19);
    for (const Band& band : atStart.bands) EXPECT_LE(band.right - atStart.control.left, 4 * glyph);
    // A reply that fits shows as it is, from the top.
    OnUi([&] { wnd_->Manager().FindControl(L"reply")->SetText(ShortLines(2).c_str()); });
    EXPECT_EQ(Take(L"reply").bands.size(), 2u);
}

TEST_F(ReplyBoxTest, ALineBreakIsASpaceOnOneLineAndBreaksTheLineWhereThereIsRoom) {
    auto title = [&](const std::wstring& text) {
        OnUi([&] { wnd_->Manager().FindControl(L"title")->SetText(text.c_str()); });
        return Take(L"title");
    };
    const Shot spaced = title(L"Line one Line two");
    ASSERT_EQ(spaced.bands.size(), 1u);
    const std::pair<const char*, const wchar_t*> breaks[] = {{"LF", L"Line one\nLine two"},
                                                             {"CR LF", L"Line one\r\nLine two"},
                                                             {"CR", L"Line one\rLine two"},
                                                             {"line separator", L"Line one\u2028Line two"}};
    for (const auto& [name, text] : breaks) EXPECT_EQ(title(text).pixels, spaced.pixels) << name;
    EXPECT_NE(title(L"Line oneLine two").pixels, spaced.pixels);
    // Where the layout has lines to spare, the break starts a new one.
    OnUi([&] { wnd_->Manager().FindControl(L"rich")->SetText(L"Line one\nLine two"); });
    EXPECT_EQ(Take(L"rich").bands.size(), 2u);
}

}  // namespace
}  // namespace duilib_test
