// The box layout, text line counts, DPI scaling and skin-path resolution.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "duilib_fixture.h"
#include "duilib_control.h"

namespace duilib_test {
namespace {

using DuiLib::CControlUI;
using DuiLib::CResourceManager;

// Cuts each wide character down to one char, so it suits only ASCII, such as the control names
// used in traces.
std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

// The expected boxes follow from the 280 x 180 inner area. The body gets what the fixed heights
// leave: 180 - 40 - 30 = 110. The three buttons share 280, which does not divide evenly, so they
// are 94, 93 and 93 wide and still end exactly at 290.
TEST_F(DuiLibTest, BoxLayoutHonoursFixedSizesAndSharesTheRest) {
    ASSERT_NE(Open(L"card.xml"), nullptr);
    struct Case {
        const wchar_t* name;
        RECT pos;
    };
    // Inner area 10..290 x 10..190; the hidden label takes no space.
    const Case cases[] = {
        {L"row", {10, 10, 290, 50}},     {L"icon", {10, 10, 30, 50}},    {L"caption", {35, 10, 255, 50}},
        {L"close", {260, 10, 290, 50}},  {L"body", {10, 50, 290, 160}},  {L"buttons", {10, 160, 290, 190}},
        {L"plain", {10, 160, 104, 190}}, {L"opt", {104, 160, 197, 190}}, {L"input", {197, 160, 290, 190}},
    };
    OnUi([&] {
        for (const Case& c : cases) {
            // Google Test keeps traces per thread, so the trace is set inside the function that
            // runs on the UI thread, where the checks fail.
            SCOPED_TRACE(Narrow(c.name));
            CControlUI* control = wnd_->Manager().FindControl(c.name);
            ASSERT_NE(control, nullptr);
            const RECT pos = control->GetPos();
            EXPECT_EQ(pos.left, c.pos.left);
            EXPECT_EQ(pos.top, c.pos.top);
            EXPECT_EQ(pos.right, c.pos.right);
            EXPECT_EQ(pos.bottom, c.pos.bottom);
        }
    });
}

// Each step builds on the state the one before left, so the expected numbers hold only in this
// order. Positions are read straight after each setter, with no message loop turn between, so a
// change must be laid out by the time its result is asked for.
TEST_F(DuiLibTest, PropertyChangesLayTheTreeOutAgain) {
    ASSERT_NE(Open(L"card.xml"), nullptr);
    OnUi([&] {
        auto& pm = wnd_->Manager();
        CControlUI* hidden = pm.FindControl(L"hidden");
        CControlUI* body = pm.FindControl(L"body");
        CControlUI* caption = pm.FindControl(L"caption");
        CControlUI* close = pm.FindControl(L"close");
        // Showing the hidden label takes its fixed height from the shared body.
        hidden->SetVisible(true);
        EXPECT_EQ(hidden->GetPos().top, 50);
        EXPECT_EQ(hidden->GetPos().bottom, 80);
        // The label takes 30 px, so the body shrinks from 110 to 80 while its bottom stays at 160.
        EXPECT_EQ(body->GetPos().top, 80);
        EXPECT_EQ(body->GetPos().bottom, 160);
        // A fixed height on the body leaves space free at the bottom; the buttons move up.
        body->SetFixedHeight(38);
        // The body starts at 80 since the label was shown, and 80 + 38 = 118.
        EXPECT_EQ(body->GetPos().bottom, 118);
        EXPECT_EQ(pm.FindControl(L"buttons")->GetPos().top, 118);
        // A hidden button gives its width to the caption.
        close->SetVisible(false);
        // The caption ended at 255; it gains the button's 30 px and the 5 px gap before it,
        // reaching the inner edge at 290.
        EXPECT_EQ(caption->GetPos().right, 290);
        // Maximum width limits a control that would be wider.
        caption->SetMaxWidth(100);
        // Without the limit the caption would be 255 wide, from 35 to 290.
        EXPECT_EQ(caption->GetPos().right - caption->GetPos().left, 100);
        // A fixed width in a vertical layout.
        body->SetFixedWidth(120);
        // The body keeps to the left edge and ends at 10 + 120 = 130 instead of filling the width
        // to 290.
        EXPECT_EQ(body->GetPos().left, 10);
        EXPECT_EQ(body->GetPos().right, 130);
        EXPECT_EQ(body->GetFixedWidth(), 120);
        EXPECT_EQ(body->GetFixedHeight(), 38);
        EXPECT_EQ(caption->GetMaxWidth(), 100);
    });
}

TEST_F(DuiLibTest, AttributesSetAtRunTimeAreTheLayoutsOwn) {
    ASSERT_NE(Open(L"card.xml"), nullptr);
    OnUi([&] {
        CControlUI* body = wnd_->Manager().FindControl(L"body");
        // The order is left, top, right, bottom. The body's box of 10, 50, 290, 160 shrinks to 10
        // + 5, 50 + 6, 290 - 7 and 160 - 8.
        body->SetAttribute(L"padding", L"5,6,7,8");
        EXPECT_EQ(body->GetPos().left, 15);
        EXPECT_EQ(body->GetPos().top, 56);
        EXPECT_EQ(body->GetPos().right, 283);
        EXPECT_EQ(body->GetPos().bottom, 152);
        body->SetAttribute(L"height", L"40");
        EXPECT_EQ(body->GetFixedHeight(), 40);
        body->SetAttribute(L"height", L"not a number");  // ignored
        EXPECT_EQ(body->GetFixedHeight(), 40);
        body->SetAttribute(L"visible", L"false");
        EXPECT_FALSE(body->IsVisible());
        body->SetAttribute(L"text", L"新的");
        EXPECT_EQ(body->GetText(), L"新的");
        // An unknown name and a null name must both be harmless; the text set just before shows
        // that the control is unchanged.
        body->SetAttribute(L"no_such_attribute", L"1");
        body->SetAttribute(nullptr, L"1");
        EXPECT_EQ(body->GetText(), L"新的");
    });
}

// 14 px CJK glyphs are 14 px wide, so a 140 px line holds 10 of them; the counts below
// keep a margin of several glyphs either way.
std::wstring Glyphs(int n) { return std::wstring(static_cast<std::size_t>(n), L'汉'); }

TEST_F(DuiLibTest, RichEditLineCountIsThatOfTheLaidOutText) {
    ASSERT_NE(Open(L"text.xml"), nullptr);
    const std::wstring para = Glyphs(25);
    struct Case {
        const char* what;
        std::wstring text;
        int width;
        const wchar_t* textPadding;
        int lines;
    };
    // At 10 glyphs a line, 25 glyphs need 3 lines, and four such paragraphs need 12. At 300 px a
    // line holds 21, so 2 lines are enough; 80 px of text padding on both sides leaves 140 px and
    // brings back 3. Empty text has 0 lines, not 1.
    const Case cases[] = {
        {"empty", L"", 140, L"0", 0},
        {"short", Glyphs(6), 140, L"0", 1},
        {"wraps into three", para, 140, L"0", 3},
        {"twelve lines from four paragraphs", para + L"\n" + para + L"\n" + para + L"\n" + para, 140, L"0", 12},
        {"wider control, fewer lines", para, 300, L"0", 2},
        {"text padding narrows the text", para, 300, L"80,0,80,0", 3},
    };
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
        ASSERT_NE(rich, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            // Width, padding and text are all set for every case, because the same control is
            // reused and would otherwise carry over the previous case's values.
            rich->SetFixedWidth(c.width);
            rich->SetAttribute(L"textpadding", c.textPadding);
            rich->SetText(c.text.c_str());
            EXPECT_EQ(rich->GetLineCount(), c.lines);
        }
    });
}

// A short text is known to take one line without being laid out (each character in the
// font and no wider than its widest glyph); every answer, shortcut or not, is the laid-out
// count. The texts sit on both sides of where a line fills, in the scripts the shortcut
// takes and in those it leaves to pango (emoji from another font, combining marks, tabs,
// line separators, Arabic), at sizes where the font's widest glyph is and is not a glyph's
// width.
TEST_F(DuiLibTest, AShortTextsOneLineIsTheCountOfItsLayout) {
    ASSERT_NE(Open(L"text.xml"), nullptr);
    const std::vector<std::wstring> texts = {
        L"明天上午十点在三楼会议室开项目评审会",
        L"See you at eight tomorrow",
        L"WWWWWWWWWWWWWWWWWWWW",
        L"iiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiiii",
        L"明天 10:00 three 楼 OK？",
        L"ｆｕｌｌ　ｗｉｄｔｈ！",
        L"한국어 문장입니다",
        L"カタカナとひらがな",
        L"Größe über Straße",
        L"emoji \U0001F600 and more",
        L"e\u0301te\u0301",
        L"tab\there",
        L"line\u2028separator",
        L"two\nlines",
        L"مرحبا بالعالم",
        L"soft\u00ADhyphen",
        L" ",
    };
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
        ASSERT_NE(rich, nullptr);
        for (const wchar_t* size : {L"14", L"23"}) {
            rich->SetAttribute(L"fontsize", size);
            for (std::size_t t = 0; t < texts.size(); ++t) {
                const std::wstring& text = texts[t];
                for (std::size_t chars = 1; chars <= text.size(); ++chars) {
                    const std::wstring prefix = text.substr(0, chars);
                    rich->SetText(prefix.c_str());
                    for (int width = 8; width <= 400; width += 17) {
                        rich->SetFixedWidth(width);
                        ASSERT_EQ(rich->GetLineCount(), duilib_testing::LineCountByLayout(*rich))
                            << "font size " << Narrow(size) << ", width " << width << ", the first " << chars
                            << " characters of text " << t;
                    }
                }
            }
        }
    });
}

// A plain CJK text (ideographs, CJK punctuation, full-width forms) is counted without a
// layout, from its characters' widths and the breaks pango allows between them; each such
// count is pango's. Random texts with punctuation in runs (a run of opening marks leaves a
// line no word break, so pango breaks it at a character), at widths on both sides of whole
// glyphs, at sizes and weights whose widths differ, and texts the way does not take (a
// letter, a space, a quotation mark, punctuation alone) to show they are left to pango.
TEST_F(DuiLibTest, APlainCjkTextCountedWithoutALayoutIsTheCountOfItsLayout) {
    ASSERT_NE(Open(L"text.xml"), nullptr);
    const std::wstring ideographs = L"明天上午十点在三楼会议室开项目评审会请带最新的设计稿和测试报告如果时间不合适今下班前回复我们再另约"
                                    L"\u3400\u4DB5\u9FA5\u4E00";
    const std::wstring punctuation =
        L"\u3001\u3002\u3003\u3005\u3008\u3009\u300A\u300B\u300C\u300D\u300E\u300F\u3010\u3011"
        L"\u3014\u3015\u3016\u3017\u301C\uFF01\uFF08\uFF09\uFF0C\uFF0E\uFF1A\uFF1B\uFF1F\uFF3B"
        L"\uFF3D\uFF5B\uFF5D\uFF21\uFF41\uFF10\uFF5F\uFF60";
    std::mt19937 random(20270102);
    std::vector<std::wstring> texts;
    for (int t = 0; t < 160; ++t) {
        const std::size_t length = 1 + random() % (t % 8 == 0 ? 400 : 90);
        const unsigned marks = t % 3 == 0 ? 50 : 15;  // percent of punctuation
        std::wstring text;
        while (text.size() < length) {
            if (random() % 100 < marks) {
                const wchar_t mark = punctuation[random() % punctuation.size()];
                text.append(1 + random() % (random() % 4 == 0 ? 12 : 2), mark);
            } else {
                text.push_back(ideographs[random() % ideographs.size()]);
            }
        }
        texts.push_back(text.substr(0, length));
    }
    texts.push_back(std::wstring(3000, L'\u6C49'));  // past the counted lines at narrow widths
    const std::vector<std::wstring> leftToPango = {L"明天A会", L"明天 会", L"明天\u201C会\u201D", L"\uFF01\u3002", L"明天\u3000会"};
    int counted = 0;
    int checks = 0;
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
        ASSERT_NE(rich, nullptr);
        for (const wchar_t* size : {L"14", L"13", L"23"}) {
            for (const wchar_t* bold : {L"false", L"true"}) {
                rich->SetAttribute(L"fontsize", size);
                rich->SetAttribute(L"bold", bold);
                for (std::size_t t = 0; t < texts.size(); ++t) {
                    rich->SetText(texts[t].c_str());
                    for (const int width : {1, 12, 13, 14, 15, 23, 27, 28, 29, 46, 47, 100, 140, 141, 328, 419}) {
                        rich->SetFixedWidth(width);
                        const int byLayout = duilib_testing::LineCountByLayout(*rich);
                        const int without = duilib_testing::LineCountWithoutLayout(*rich);
                        ++checks;
                        if (without >= 0) {
                            ++counted;
                            ASSERT_EQ(without, byLayout) << "font size " << Narrow(size) << ", bold " << Narrow(bold)
                                                         << ", width " << width << ", text " << t;
                        }
                        ASSERT_EQ(rich->GetLineCount(), byLayout);
                    }
                }
                for (const std::wstring& text : leftToPango) {
                    rich->SetText(text.c_str());
                    EXPECT_EQ(duilib_testing::LineCountWithoutLayout(*rich), -1);
                    EXPECT_EQ(rich->GetLineCount(), duilib_testing::LineCountByLayout(*rich));
                }
            }
        }
    });
    // Many texts take the way (a full-width letter, of the Latin script, keeps one from
    // it): it is tested, not skipped.
    EXPECT_GT(counted, checks / 3);
}

// What GetLineCount answers is the count of the text, font and width as they are when it
// is asked, exactly as a control outside any window answers.
TEST_F(DuiLibTest, ALineCountStartedAheadIsTheCountOfTheTextAsItIsWhenAsked) {
    ASSERT_NE(Open(L"text.xml"), nullptr);
    const std::wstring para = Glyphs(25);
    std::wstring longText;
    // At 140 px each paragraph wraps into 3 lines, so the whole text has about 450.
    for (int i = 0; i < 150; ++i) longText += para + L"\n";  // past the counted lines
    struct Case {
        const char* what;
        std::wstring text;
        int width;
        const wchar_t* fontSize;
        int widthAfter;            // the width changed after the text was set; 0: not
        const wchar_t* fontAfter;  // the font size changed after; null: not
    };
    const Case cases[] = {
        {"short", Glyphs(6), 140, L"14", 0, nullptr},
        {"wraps", para, 140, L"14", 0, nullptr},
        {"paragraphs", para + L"\n" + para + L"\n\n" + Glyphs(3), 140, L"14", 0, nullptr},
        {"Latin words", L"See you at eight tomorrow, and bring the printed drafts with you please", 140, L"14", 0,
         nullptr},
        {"bigger font", para, 140, L"26", 0, nullptr},
        {"narrower after", para, 300, L"14", 100, nullptr},
        {"bigger font after", para, 140, L"14", 0, L"20"},
        {"more than a hundred lines", longText, 140, L"14", 0, nullptr},
    };
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
        ASSERT_NE(rich, nullptr);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            rich->SetFixedWidth(c.width);
            rich->SetAttribute(L"fontsize", c.fontSize);
            // Setting the text starts the count with the width and font of this moment. The two
            // changes below come after it, so a count begun here no longer fits and must not be
            // the answer.
            rich->SetText(c.text.c_str());
            if (c.widthAfter > 0) rich->SetFixedWidth(c.widthAfter);
            if (c.fontAfter != nullptr) rich->SetAttribute(L"fontsize", c.fontAfter);
            // This control belongs to no window and gets the final width and font before its text,
            // so it serves as the reference. Comparing with it avoids fixed line counts, which for
            // Latin words would depend on the font.
            DuiLib::CRichEditUI alone;
            alone.SetFixedWidth(c.widthAfter > 0 ? c.widthAfter : c.width);
            alone.SetAttribute(L"fontsize", c.fontAfter != nullptr ? c.fontAfter : c.fontSize);
            alone.SetText(c.text.c_str());
            EXPECT_EQ(rich->GetLineCount(), alone.GetLineCount());
            // Two controls that both answered 0 would agree as well, so the reference must have
            // counted something.
            EXPECT_GT(alone.GetLineCount(), 0);
        }
        rich->SetText(L"");
        EXPECT_EQ(rich->GetLineCount(), 0);
    });
}

// Each round sets a text of about 1200 lines, replaces it and destroys the window, all in one call
// on the UI thread, so counting may still be under way when its control's window goes. Three
// rounds repeat this before a fresh window is asked for a count.
TEST_F(DuiLibTest, AWindowGoneWhileItsLineCountRunsLeavesTheNextOneRight) {
    std::wstring longText;
    for (int i = 0; i < 400; ++i) longText += Glyphs(25) + L"\n";
    for (int round = 0; round < 3; ++round) {
        const HWND hwnd = Open(L"text.xml");
        ASSERT_NE(hwnd, nullptr);
        OnUi([&] {
            auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
            ASSERT_NE(rich, nullptr);
            rich->SetText(longText.c_str());  // counted ahead, never asked for
            rich->SetText(Glyphs(26).c_str());
            DestroyWindow(hwnd);
        });
    }
    ASSERT_NE(Open(L"text.xml"), nullptr);
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
        rich->SetText(Glyphs(25).c_str());
        // 25 glyphs make 3 lines; a result left from the long text would be far larger.
        EXPECT_EQ(rich->GetLineCount(), 3);
    });
}

// A hidden control takes no space in the layout, so its count cannot come from a laid-out box. The
// same 3 lines are expected before and after it is shown, and the height set while it was hidden
// applies once it is visible.
TEST_F(DuiLibTest, HiddenRichEditCountsAtTheWidthItWouldHave) {
    ASSERT_NE(Open(L"text.xml"), nullptr);
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"hidden_rich"));
        ASSERT_NE(rich, nullptr);
        ASSERT_FALSE(rich->IsVisible());
        rich->SetText(Glyphs(25).c_str());
        EXPECT_EQ(rich->GetLineCount(), 3);
        rich->SetFixedHeight(57);
        rich->SetVisible(true);
        EXPECT_EQ(rich->GetLineCount(), 3);
        EXPECT_EQ(rich->GetPos().bottom - rich->GetPos().top, 57);
    });
}

TEST_F(DuiLibTest, BiggerFontsWrapSooner) {
    ASSERT_NE(Open(L"text.xml"), nullptr);
    OnUi([&] {
        auto* rich = dynamic_cast<DuiLib::CRichEditUI*>(wnd_->Manager().FindControl(L"rich"));
        ASSERT_NE(rich, nullptr);
        rich->SetText(Glyphs(25).c_str());
        EXPECT_EQ(rich->GetLineCount(), 3);
        // The text is not set again, so the font change alone must make the earlier count of 3
        // invalid. Five glyphs of 26 px take 130 px, and 25 glyphs then fill 5 lines.
        rich->SetAttribute(L"fontsize", L"26");  // 5 glyphs a line
        EXPECT_EQ(rich->GetLineCount(), 5);
    });
}

TEST(ResourceManagerTest, ScaleRoundsTheDesignSizeAtTheDisplayScale) {
    struct Case {
        int percent;
        int value;
        int scaled;
    };
    // Halves round away from zero: 150% of 19 is 28.5 and gives 29, and 150% of -3 is -4.5 and
    // gives -5. 125% of 19 is 23.75 and gives 24.
    const Case cases[] = {
        {100, 19, 19},   {100, 272, 272}, {100, 100, 100}, {100, 0, 0},   {150, 19, 29},
        {150, 272, 408}, {150, 100, 150}, {150, 0, 0},     {125, 19, 24}, {150, -3, -5},
    };
    CResourceManager* rm = CResourceManager::GetInstance();
    EXPECT_EQ(rm->GetScalePercent(), 100);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.percent << "% of " << c.value);
        rm->SetScale(c.percent);
        EXPECT_EQ(rm->GetScalePercent(), c.percent);
        EXPECT_EQ(rm->Scale(c.value), c.scaled);
    }
    rm->SetScale(0);  // not a scale: ignored
    // 150 is the scale of the last case in the table, so changing the table's order changes this
    // value.
    EXPECT_EQ(rm->GetScalePercent(), 150);
    // The manager is one instance for the whole process, and this test itself expects to start at
    // 100, so the scale is put back for the tests that follow.
    rm->SetScale(100);
}

TEST_F(DuiLibTest, LayoutSizesFollowTheDisplayScale) {
    // The scale must be set before Open, because sizes are scaled as the window is created.
    CResourceManager::GetInstance()->SetScale(150);
    HWND hwnd = Open(L"card.xml");
    ASSERT_NE(hwnd, nullptr);
    RECT rc{};
    RECT close{};
    OnUi([&] {
        rc = wnd_->GetRect();
        close = wnd_->Manager().FindControl(L"close")->GetPos();
    });
    CResourceManager::GetInstance()->SetScale(100);
    EXPECT_EQ(rc.right - rc.left, 450);
    EXPECT_EQ(rc.bottom - rc.top, 300);
    EXPECT_EQ(close.right - close.left, 45);
    // At 150% the window is 450 wide, the 10 px inner margin becomes 15 and the 30 px button 45,
    // which puts the button's left edge at 390.
    EXPECT_EQ(close.left, 450 - 15 - 45);
}

// Windows are built from a layout read once per file: a file written again, removed or
// made again is what the next window shows, and windows never share controls.
class LayoutFileTest : public DuiLibTest {
protected:
    void SetUp() override {
        DuiLibTest::SetUp();
        // mkdtemp writes the unique name over the X characters, so this has to be a writable
        // array, not a pointer to a literal.
        char pattern[] = "/tmp/velmora-layouts-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
        file_ = folder_ + "/changing.xml";
    }
    void TearDown() override {
        // The windows are closed and the UI thread is stopped before the layout folder they were
        // built from is removed.
        DuiLibTest::TearDown();
        std::filesystem::remove_all(folder_);
    }
    void Write(const std::string& xml) {
        // The stream closes when the function returns, so the file is complete before the next
        // Open reads it. Binary mode keeps its length equal to the string's, which the same-size
        // step relies on.
        std::ofstream out(file_, std::ios::binary | std::ios::trunc);
        out << xml;
    }
    // The path is absolute, so it is used as it is and not looked up in the resource folder.
    std::wstring Skin() const { return std::wstring(file_.begin(), file_.end()); }
    // The names and texts of the window's named controls, "name=text;..." in tree order.
    static std::wstring Tree(HWND hwnd) {
        std::wstring tree;
        for (const auto& c : duilib_testing::NamedControls(hwnd)) tree += c.name + L"=" + c.text + L";";
        return tree;
    }
    // Values are pasted in without escaping, so they must not contain quotes, ampersands or angle
    // brackets. The outer layout has a name but no text, which is why expected trees begin with
    // "outer=;".
    static std::string Xml(const char* name, const char* text, const char* size = "200,100") {
        return std::string("<Window size=\"") + size + "\"><VerticalLayout name=\"outer\"><Label name=\"" + name +
               "\" text=\"" + text + "\" height=\"20\"/></VerticalLayout></Window>";
    }
    std::string folder_;
    std::string file_;
};

TEST_F(LayoutFileTest, AFileWrittenAgainRemovedOrMadeAgainIsWhatTheNextWindowShows) {
    // The steps share one file and run in order, each starting from what the previous one left on
    // disk.
    struct Step {
        const char* what;
        std::string xml;  // empty: the file is removed
        std::wstring tree;
    } steps[] = {
        {"first", Xml("first", "one"), L"outer=;first=one;"},
        {"unchanged", Xml("first", "one"), L"outer=;first=one;"},
        // The same length, so only the file's times tell it changed.
        {"same size", Xml("again", "two"), L"outer=;again=two;"},
        {"longer", Xml("longer", "three"), L"outer=;longer=three;"},
        {"removed", "", L""},
        {"made again", Xml("back", "four"), L"outer=;back=four;"},
        {"not XML", "<Window", L""},
        {"mended", Xml("mended", "five"), L"outer=;mended=five;"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.xml.empty()) {
            std::filesystem::remove(file_);
        } else if (std::string(step.what) != "unchanged") {
            // The "unchanged" step skips this, so the file and its times stay as they were and the
            // next window must still show the same tree.
            Write(step.xml);
        }
        const HWND hwnd = Open(Skin());
        // A missing or malformed file still gives a window; it simply has no named controls, so
        // its tree is the empty string.
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(Tree(hwnd), step.tree);
    }
}

// A file past the age at which its stamp alone tells a change is not stamped again for
// every window; whatever happens to it or to the folders on its path still shows in the
// next window: written again (its times set back to what they were), moved onto, its
// folder moved away and another made in its place, removed.
TEST_F(LayoutFileTest, AnOldFileChangedInAnyWayIsWhatTheNextWindowShows) {
    // In the working folder rather than the shared temporary one, where other programs'
    // files come and go (each counts as a change, and the file would be stamped again).
    std::filesystem::remove_all(folder_);
    std::string pattern = (std::filesystem::current_path() / "velmora-old-layouts-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    file_ = folder_ + "/changing.xml";
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    const auto writeOld = [&](const std::string& path, const std::string& xml) {
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << xml;
        }
        std::filesystem::last_write_time(path, old);
    };
    const std::string moved = folder_ + "-moved";
    struct Step {
        const char* what;
        std::function<void()> change;
        std::wstring tree;
    } steps[] = {
        {"first", [&] { writeOld(file_, Xml("first", "one")); }, L"outer=;first=one;"},
        {"unchanged", [] {}, L"outer=;first=one;"},
        {"unchanged again", [] {}, L"outer=;first=one;"},
        {"written again, same size and times", [&] { writeOld(file_, Xml("again", "two")); }, L"outer=;again=two;"},
        {"moved onto",
         [&] {
             writeOld(folder_ + "/next.xml", Xml("onto", "three"));
             std::filesystem::rename(folder_ + "/next.xml", file_);
         },
         L"outer=;onto=three;"},
        {"its folder replaced",
         [&] {
             std::filesystem::rename(folder_, moved);
             std::filesystem::create_directory(folder_);
             writeOld(file_, Xml("other", "four"));
         },
         L"outer=;other=four;"},
        {"unchanged in the new folder", [] {}, L"outer=;other=four;"},
        {"removed", [&] { std::filesystem::remove(file_); }, L""},
        {"made again", [&] { writeOld(file_, Xml("back", "five")); }, L"outer=;back=five;"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const HWND hwnd = Open(Skin());
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(Tree(hwnd), step.tree);
    }
    std::filesystem::remove_all(moved);
}

TEST_F(LayoutFileTest, WindowsOfOneFileHaveTheirOwnControls) {
    Write(Xml("label", "from the file"));
    const HWND first = Open(Skin());
    ASSERT_NE(first, nullptr);
    OnUi([&] {
        CControlUI* label = wnd_->Manager().FindControl(L"label");
        ASSERT_NE(label, nullptr);
        // The changes are made on the first window's controls before the second is built. If both
        // used the same controls, the second tree would read "changed" too.
        label->SetText(L"changed");
        label->SetFixedHeight(60);
    });
    const HWND second = Open(Skin());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(Tree(first), L"outer=;label=changed;");
    EXPECT_EQ(Tree(second), L"outer=;label=from the file;");
    // wnd_ is now the second window, so its label must have the file's height of 20 and not the 60
    // set on the first.
    OnUi([&] { EXPECT_EQ(wnd_->Manager().FindControl(L"label")->GetFixedHeight(), 20); });
}

// The file is written once and opened at four scales. Returning to 100 after 150 shows that sizes
// scaled for one window are not kept for the next: the label must go from 30 back to 20.
TEST_F(LayoutFileTest, EachWindowHasTheSizesOfTheScaleAtItsCreation) {
    Write(Xml("label", "x", "200,100"));
    struct Case {
        int scale;
        int width, height, labelHeight;
    } cases[] = {{100, 200, 100, 20}, {150, 300, 150, 30}, {100, 200, 100, 20}, {125, 250, 125, 25}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scale);
        CResourceManager::GetInstance()->SetScale(c.scale);
        ASSERT_NE(Open(Skin()), nullptr);
        RECT rc{};
        int labelHeight = 0;
        OnUi([&] {
            rc = wnd_->GetRect();
            labelHeight = wnd_->Manager().FindControl(L"label")->GetFixedHeight();
        });
        EXPECT_EQ(rc.right - rc.left, c.width);
        EXPECT_EQ(rc.bottom - rc.top, c.height);
        EXPECT_EQ(labelHeight, c.labelHeight);
    }
    CResourceManager::GetInstance()->SetScale(100);
}

TEST_F(LayoutFileTest, ASkippedPartIsReportedForEveryWindowOfTheFile) {
    Write("<Window size=\"1,x\"><Label name=\"kept\"/><Nonsense/></Window>");
    // The error list grows across tests, so only entries added after this point are checked.
    const std::size_t before = duilib_testing::LayoutErrors().size();
    for (int i = 0; i < 2; ++i) {
        const HWND hwnd = Open(Skin());
        ASSERT_NE(hwnd, nullptr);
        EXPECT_EQ(Tree(hwnd), L"kept=;");
    }
    const std::vector<std::string> errors = duilib_testing::LayoutErrors();
    // One entry for each window, even though the file is not changed between them. The unknown
    // element adds none, and the label beside it is still built.
    ASSERT_EQ(errors.size(), before + 2);
    EXPECT_EQ(errors[before], "bad window size ignored");
    EXPECT_EQ(errors[before + 1], "bad window size ignored");
}

TEST(SkinPathTest, PopUpLayoutsResolveIntoTheResourceFolder) {
    // The expected path is normalised because the resolved paths are compared as plain text and
    // come without ".." parts.
    const std::filesystem::path res = std::filesystem::path(VELMORA_RES_DIR).lexically_normal();
    const std::wstring expected = (res / "layout" / "Velmora" / "VelmoraNormalDlg.xml").wstring();
    // The library's own default, then the same folder set explicitly by a host.
    EXPECT_EQ(duilib_testing::ResolveSkinFile(L"../../res/layout/Velmora/VelmoraNormalDlg.xml"), expected);
    // This folder lies two levels below the parent of the resource folder, so the "../../res" in
    // the skin name leads back into it.
    CResourceManager::GetInstance()->SetResourcePath(
        std::filesystem::path(VELMORA_RES_DIR "/../host/duilib").wstring());
    EXPECT_EQ(duilib_testing::ResolveSkinFile(L"../../res/layout/Velmora/VelmoraNormalDlg.xml"), expected);
    // Backslashes separate folders just as slashes do, so both spellings give the same path.
    EXPECT_EQ(duilib_testing::ResolveSkinFile(L"..\\..\\res\\layout\\Velmora\\VelmoraNormalDlg.xml"), expected);
    // An absolute path is used as it is.
    EXPECT_EQ(duilib_testing::ResolveSkinFile(L"/tmp/x/../card.xml"), L"/tmp/card.xml");
    // Answers are kept per folder: another folder resolves the same name anew.
    CResourceManager::GetInstance()->SetResourcePath(L"/srv/skins/a");
    // The ".." removes the last folder: "/srv/skins/a" with "../b" gives "/srv/skins/b". The test
    // creates none of these folders.
    EXPECT_EQ(duilib_testing::ResolveSkinFile(L"../b/card.xml"), L"/srv/skins/b/card.xml");
    CResourceManager::GetInstance()->SetResourcePath(L"/srv/other");
    EXPECT_EQ(duilib_testing::ResolveSkinFile(L"../b/card.xml"), L"/srv/b/card.xml");
}

}  // namespace
}  // namespace duilib_test
