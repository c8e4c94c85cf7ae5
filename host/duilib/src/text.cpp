// Text: UTF conversion and the pango layout shared by measuring and painting, so that a
// rich edit's line count is exactly what the desktop draws.
// The toolkit's headers come first: glib defines TRUE and FALSE as macros.
#include "internal.h"

#include "hostapi/util.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include <sched.h>

namespace DuiLib {

std::string ToUtf8(const std::wstring& text) { return DE::UnicodeToUTF8(text); }

std::wstring FromUtf8(const std::string& text) { return DE::UTF8ToUnicode(text); }

const char* DefaultFontFamily() { return "WenQuanYi Zen Hei"; }

#if defined(__SANITIZE_THREAD__)
extern "C" {
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
TextLibraryScope::TextLibraryScope() {
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}
TextLibraryScope::~TextLibraryScope() {
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
}
#else
TextLibraryScope::TextLibraryScope() = default;
TextLibraryScope::~TextLibraryScope() = default;
#endif

namespace {

// One pango context per thread (pango's font maps are per thread), with metrics that do
// not depend on the surface, so measuring and painting agree.
struct ThreadContext {
    PangoContext* context = nullptr;
    ThreadContext() {
        TextLibraryScope scope;
        // Fontconfig is set up before pango's first font map, which would otherwise start
        // a helper thread just for that.
        static std::once_flag fontconfigReady;
        std::call_once(fontconfigReady, [] { FcInit(); });
        PangoFontMap* map = pango_cairo_font_map_get_default();
        context = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context, options);
        cairo_font_options_destroy(options);
        pango_cairo_context_set_resolution(context, 96.0);
    }
    ~ThreadContext() {
        TextLibraryScope scope;
        g_object_unref(context);
    }
    ThreadContext(const ThreadContext&) = delete;
    ThreadContext& operator=(const ThreadContext&) = delete;
};

PangoContext* ContextForThread() {
    thread_local ThreadContext ctx;
    return ctx.context;
}

}  // namespace

namespace {

PangoLayout* NewLayout(const CControlUI::Style& style, const std::string& utf8, int width, bool wrap) {
    const std::string family = style.fontFamily.empty() ? DefaultFontFamily() : ToUtf8(style.fontFamily);
    PangoContext* context = ContextForThread();
    TextLibraryScope scope;
    PangoLayout* layout = pango_layout_new(context);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, family.c_str());
    pango_font_description_set_absolute_size(font, static_cast<double>(std::max(1, style.fontSize)) * PANGO_SCALE);
    pango_font_description_set_weight(font, style.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    if (width > 0) {
        pango_layout_set_width(layout, width * PANGO_SCALE);
        if (wrap) {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        } else {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            pango_layout_set_single_paragraph_mode(layout, TRUE);
        }
    } else {
        pango_layout_set_width(layout, -1);
    }
    switch (style.align) {
        case HAlign::Left:
            pango_layout_set_alignment(layout, PANGO_ALIGN_LEFT);
            break;
        case HAlign::Center:
            pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
            break;
        case HAlign::Right:
            pango_layout_set_alignment(layout, PANGO_ALIGN_RIGHT);
            break;
    }
    return layout;
}

// A text on one line: each line break (CR LF, LF, CR, or a line or paragraph separator)
// becomes a space, where one line would otherwise run its lines together.
std::wstring OneLine(const std::wstring& text) {
    if (text.find_first_of(L"\r\n\u2028\u2029") == std::wstring::npos) return text;
    std::wstring out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') continue;  // the LF makes the space
        out.push_back(c == L'\r' || c == L'\n' || c == L'\u2028' || c == L'\u2029' ? L' ' : c);
    }
    return out;
}

std::string Utf8Prefix(const std::wstring& text, std::size_t chars) {
    return chars >= text.size() ? ToUtf8(text) : ToUtf8(text.substr(0, chars));
}

// The first prefix tried holds a few dozen pop-up lines; each retry takes four times as
// much. The last bound keeps a text of zero-width characters (which never fills a line)
// from being laid out whole.
constexpr std::size_t kFirstPrefixChars = 2048;
constexpr std::size_t kMaxPrefixChars = std::size_t{1} << 17;

}  // namespace

PangoLayout* CreateTextLayout(const CControlUI::Style& style, const std::wstring& text, int width) {
    const bool wrap = width > 0 && style.multiline;
    // A wrapped text goes through LayOutWrapped to be bounded; this is its whole form.
    return NewLayout(style, wrap ? ToUtf8(text) : Utf8Prefix(OneLine(text), kSingleLineChars), width, wrap);
}

WrappedText LayOutWrapped(const CControlUI::Style& style, const std::wstring& text, int width, int wanted) {
    WrappedText result;
    if (text.empty()) return result;
    std::size_t chars = std::min(text.size(), kFirstPrefixChars);
    for (;;) {
        result.whole = chars >= text.size();
        result.utf8 = Utf8Prefix(text, chars);
        result.layout = NewLayout(style, result.utf8, width, true);
        {
            TextLibraryScope scope;
            result.lines = pango_layout_get_line_count(result.layout);
        }
        if (result.whole || result.lines > wanted || chars >= kMaxPrefixChars) return result;
        {
            TextLibraryScope scope;
            g_object_unref(result.layout);
        }
        chars = std::min({text.size(), chars * 4, kMaxPrefixChars});
    }
}

int CountTextLines(const CControlUI::Style& style, const std::wstring& text, int width) {
    if (text.empty()) return 0;
    // One line more than is counted, so that the last exact line is never the prefix's own.
    WrappedText laid = LayOutWrapped(style, text, width, kCountedLines + 1);
    {
        TextLibraryScope scope;
        g_object_unref(laid.layout);
    }
    if (laid.whole) return std::min(laid.lines, kCountedLines + 1);
    return std::min(std::max(laid.lines - 1, 1), kCountedLines + 1);
}

// ---- line counts ahead ---------------------------------------------------------------

// One count: what it was asked for (a copy, so the control may change or go meanwhile)
// and, once the text-measuring thread has it, the answer. lines is written once, before
// answered is set (under mutex, which a waiter that sleeps waits on); a waiter that looks
// without the lock may read lines once it sees answered.
struct LinesAhead {
    std::wstring text;
    CControlUI::Style font;  // the style's font and alignment: all that the count reads of it
    int width = 0;
    std::mutex mutex;
    std::condition_variable done;
    int lines = 0;
    std::atomic<bool> answered{false};  // set (release) after lines
    std::atomic<bool> counting{false};  // the text-measuring thread is counting it

    bool IsFor(const CControlUI::Style& style, const std::wstring& t, int w) const {
        return w == width && t == text && style.fontFamily == font.fontFamily && style.fontSize == font.fontSize &&
               style.bold == font.bold && style.align == font.align;
    }
};

namespace {

// Looking for an answer instead of sleeping only pays while another processor makes it: on
// a single one, the looking would hold up the very thread that answers.
bool SeveralProcessors() {
    static const bool several = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) > 1
                                                           : std::thread::hardware_concurrency() > 1;
    }();
    return several;
}

// Spins until done() or the time is up; true when done.
template <typename Done>
bool LookUntil(std::chrono::steady_clock::time_point until, Done done) {
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) return false;
    }
}

// The text-measuring thread: counts lines in the order asked, with a pango context of its
// own. It lives for the process, like the UI thread, and sleeps while there is nothing to
// count, but for a short look when a count is expected (Expect). At exit it stops counting
// before the text libraries free what they keep (their exit handlers, registered while the
// first text was laid out, run after its own); a count it no longer makes is made by
// whoever asks for it. Guarded by mutex; a leaf lock, as is each count's.
class Measurer {
public:
    static Measurer& Get() {
        static auto* measurer = new Measurer();  // lives for the process
        return *measurer;
    }
    void Ask(std::shared_ptr<LinesAhead> count) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            Abandon(*count);
            return;
        }
        queue_.push_back(std::move(count));
        queued_.store(true, std::memory_order_release);
        StartOnce();
        wake_.notify_one();
    }
    void Expect() {
        if (!SeveralProcessors()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return;
        expectUntil_ = std::chrono::steady_clock::now() + kStayAwake;
        expecting_ = true;
        StartOnce();
        wake_.notify_one();
    }

private:
    // How long the thread looks for an expected count before it sleeps again: a window is
    // built in well under this.
    static constexpr std::chrono::microseconds kStayAwake{300};

    void StartOnce() {
        if (!started_) {
            started_ = true;
            std::thread([this] { Run(); }).detach();
        }
    }

    static void Close() {
        Measurer& m = Get();
        std::unique_lock<std::mutex> lock(m.mutex_);
        m.closing_ = true;
        m.wake_.notify_all();
        m.idle_.wait(lock, [&m] { return !m.counting_; });
    }

    static void Answer(LinesAhead& count, int lines) {
        {
            std::lock_guard<std::mutex> answer(count.mutex);
            count.lines = lines;
            count.answered.store(true, std::memory_order_release);
        }
        count.done.notify_all();
    }
    static void Abandon(LinesAhead& count) { Answer(count, -1); }

    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty() || closing_ || expecting_; });
            if (closing_) {
                for (const std::shared_ptr<LinesAhead>& count : queue_) Abandon(*count);
                queue_.clear();
                // Sleeps for good: the thread must not end (and tear down its pango context)
                // while the process is exiting.
                wake_.wait(lock, [] { return false; });
            }
            if (queue_.empty()) {
                expecting_ = false;
                const auto until = expectUntil_;
                lock.unlock();
                // Without the lock, so that the asking does not wait for it.
                LookUntil(until, [this] { return queued_.load(std::memory_order_acquire); });
                lock.lock();
                continue;
            }
            std::shared_ptr<LinesAhead> count = std::move(queue_.front());
            queue_.pop_front();
            queued_.store(!queue_.empty(), std::memory_order_release);
            counting_ = true;
            count->counting.store(true, std::memory_order_relaxed);
            lock.unlock();
            // Nobody holds it any more (its control took another text or went): not counted.
            Answer(*count, count.use_count() > 1 ? CountTextLines(count->font, count->text, count->width) : 0);
            count.reset();
            lock.lock();
            counting_ = false;
            idle_.notify_all();
            if (!closeAtExit_) {
                closeAtExit_ = true;
                std::atexit(&Measurer::Close);
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<LinesAhead>> queue_;
    bool started_ = false;
    bool counting_ = false;
    bool closing_ = false;
    bool closeAtExit_ = false;
    bool expecting_ = false;  // woken to look for a count until expectUntil_
    std::chrono::steady_clock::time_point expectUntil_;
    std::atomic<bool> queued_{false};  // mirrors !queue_.empty() for the look without the lock
};

}  // namespace

std::shared_ptr<LinesAhead> CountTextLinesAhead(const CControlUI::Style& style, const std::wstring& text, int width) {
    auto count = std::make_shared<LinesAhead>();
    count->text = text;
    count->font.fontFamily = style.fontFamily;
    count->font.fontSize = style.fontSize;
    count->font.bold = style.bold;
    count->font.align = style.align;
    count->font.multiline = true;
    count->width = width;
    Measurer::Get().Ask(count);
    return count;
}

namespace {
// How long a waiter looks for the answer of a count being made before it sleeps. A count
// takes some tens of microseconds; sleeping and being woken would add as much again, and
// the waiting thread has nothing else to do meanwhile.
constexpr std::chrono::microseconds kLookBeforeSleeping{200};

bool AnsweredSoon(const LinesAhead& ahead) {
    if (!SeveralProcessors() || !ahead.counting.load(std::memory_order_relaxed)) return false;
    return LookUntil(std::chrono::steady_clock::now() + kLookBeforeSleeping,
                     [&ahead] { return ahead.answered.load(std::memory_order_acquire); });
}
}  // namespace

void ExpectTextToCount() { Measurer::Get().Expect(); }

int CountTextLinesFrom(const std::shared_ptr<LinesAhead>& ahead, const CControlUI::Style& style,
                       const std::wstring& text, int width) {
    if (ahead && ahead->IsFor(style, text, width)) {
        int lines = -1;
        if (AnsweredSoon(*ahead)) {
            lines = ahead->lines;  // written before answered, never after
        } else {
            std::unique_lock<std::mutex> lock(ahead->mutex);
            ahead->done.wait(lock, [&] { return ahead->answered.load(std::memory_order_acquire); });
            lines = ahead->lines;
        }
        if (lines >= 0) return lines;  // else not counted: the process is exiting
    }
    return CountTextLines(style, text, width);
}

}  // namespace DuiLib
