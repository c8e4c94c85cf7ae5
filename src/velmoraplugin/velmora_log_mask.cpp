#include "velmoraplugin/velmora_log_mask.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdint>
#include <cstring>
#include <unordered_set>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Velmora {

namespace {

constexpr std::size_t kNameLength = 10;  // strlen(kVerifyCodeMember)
// The longest spelling of the name in one layer: every character as a "\u" escape.
constexpr std::size_t kMaxNameSpelling = 6 * kNameLength;
// Layers of strings within strings read at most. Each layer needs its quotes escaped
// once more, so a text of n bytes has fewer than log2(n) + 2 layers; a deeper string
// that could still name the member is masked whole.
constexpr int kMaxLayers = 48;

// ---- the fast check ------------------------------------------------------------------------

// Whether the pair of bytes at text[at] (a "\u" or a "ve") starts what could spell the
// name: a "\u" escape always may, "ve" only as the whole name.
inline bool StartsAName(std::string_view text, std::size_t at) {
    return text[at] == '\\' || text.compare(at, kNameLength, kVerifyCodeMember) == 0;
}

// Sixteen bytes a step: every phone text bound for a line passes here, most of them base64
// with a "\/" every few dozen bytes, so each byte costs a fraction of an instruction.
bool FindNameStart(std::string_view text) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u');
    const __m128i v = _mm_set1_epi8('v');
    const __m128i e = _mm_set1_epi8('e');
    // Each step reads the 16 bytes at i and the 16 after one more byte: pairs start at i.
    for (; i + 17 <= size; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i escapes = _mm_and_si128(_mm_cmpeq_epi8(here, backslash), _mm_cmpeq_epi8(next, u));
        const __m128i names = _mm_and_si128(_mm_cmpeq_epi8(here, v), _mm_cmpeq_epi8(next, e));
        for (unsigned starts = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(escapes, names))); starts != 0;
             starts &= starts - 1) {
            if (StartsAName(text, i + static_cast<std::size_t>(__builtin_ctz(starts)))) {
                return true;
            }
        }
    }
#endif
    for (; i + 1 < size; ++i) {
        const char c = data[i];
        const char after = data[i + 1];
        if (((c == '\\' && after == 'u') || (c == 'v' && after == 'e')) && StartsAName(text, i)) {
            return true;
        }
    }
    return false;
}

// ---- undoing one layer of escapes -----------------------------------------------------------

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at text[at], or -1.
long Hex4(std::string_view text, std::size_t at) {
    if (at + 4 > text.size()) {
        return -1;
    }
    long value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = HexDigit(text[at + k]);
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The content of a string token with its escapes undone. When `from` is given, from[k] is
// the offset in `raw` of the escape (or byte) that gave out[k], and from[out.size()] is
// raw.size(): a token boundary in the result maps back to one in the raw text. Escapes
// that are not JSON escapes stay as they stand; a lone surrogate becomes U+FFFD.
void Unescape(std::string_view raw, std::string& out, std::vector<std::size_t>* from) {
    out.clear();
    out.reserve(raw.size());
    if (from != nullptr) {
        from->clear();
        from->reserve(raw.size() + 1);
    }
    std::size_t i = 0;
    while (i < raw.size()) {
        const std::size_t start = i;
        const std::size_t before = out.size();
        bool kept = false;  // a backslash and the byte after it, kept as they stand
        const char c = raw[i];
        if (c != '\\' || i + 1 >= raw.size()) {
            out.push_back(c);
            i += 1;
        } else {
            const char e = raw[i + 1];
            i += 2;
            switch (e) {
                case '"':
                    out.push_back('"');
                    break;
                case '\\':
                    out.push_back('\\');
                    break;
                case '/':
                    out.push_back('/');
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u': {
                    const long unit = Hex4(raw, i);
                    if (unit < 0) {
                        out.push_back('\\');
                        out.push_back('u');
                        kept = true;
                        break;
                    }
                    i += 4;
                    unsigned long cp = static_cast<unsigned long>(unit);
                    if (unit >= 0xD800 && unit <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' &&
                        raw[i + 1] == 'u') {
                        const long low = Hex4(raw, i + 2);
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                                 (static_cast<unsigned long>(low) - 0xDC00);
                            i += 6;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) {
                        cp = 0xFFFD;
                    }
                    AppendUtf8(out, cp);
                    break;
                }
                default:  // not an escape: both bytes stay
                    out.push_back('\\');
                    out.push_back(e);
                    kept = true;
                    break;
            }
        }
        if (from != nullptr) {
            // Every byte of one character maps to the start of what gave it.
            for (std::size_t k = before; k < out.size(); ++k) {
                from->push_back(kept ? start + (k - before) : start);
            }
        }
    }
    if (from != nullptr) {
        from->push_back(raw.size());
    }
}

// Escapes a replacement for one layer of string: only quotes and backslashes occur in one.
std::string EscapeOnce(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
        }
        out.push_back(c);
    }
    return out;
}

// ---- one-time codes --------------------------------------------------------------------------

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Lower case for ASCII, Latin-1's letters and basic Cyrillic; every byte keeps its place.
std::string Lower(std::string_view text) {
    std::string out(text);
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c >= 'A' && c <= 'Z') {
            out[i] = static_cast<char>(c + 32);
        } else if (i + 1 < out.size()) {
            unsigned char& n = reinterpret_cast<unsigned char&>(out[i + 1]);
            if (c == 0xC3 && n >= 0x80 && n <= 0x9E && n != 0x97) {
                n = static_cast<unsigned char>(n + 0x20);
            } else if (c == 0xD0 && n >= 0x90 && n <= 0x9F) {
                n = static_cast<unsigned char>(n + 0x20);
            } else if (c == 0xD0 && n >= 0xA0 && n <= 0xAF) {
                out[i] = static_cast<char>(0xD1);
                n = static_cast<unsigned char>(n - 0x20);
            }
            if (c >= 0xC0) {
                ++i;
            }
        }
    }
    return out;
}

// An ASCII letter right after a backslash is an escape ("\n"), no letter of a word.
bool EscapeLetter(std::string_view t, std::size_t at) { return at > 0 && t[at - 1] == '\\'; }

// A letter of an alphabetic script (ASCII, Latin, Greek, Cyrillic: lead bytes up to 0xD4)
// ends right before the byte; CJK is no letter here, so its words need no boundary.
bool LetterBefore(std::string_view t, std::size_t at) {
    if (at == 0) {
        return false;
    }
    const unsigned char c = static_cast<unsigned char>(t[at - 1]);
    if (c < 0x80) {
        return IsAsciiLetter(c) && !EscapeLetter(t, at - 1);
    }
    std::size_t lead = at - 1;  // a character has at most three bytes after its lead
    while (lead > 0 && at - lead < 4 && (static_cast<unsigned char>(t[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    const unsigned char l = static_cast<unsigned char>(t[lead]);
    return l >= 0xC3 && l <= 0xD4;
}
bool LetterAt(std::string_view t, std::size_t at) {
    if (at >= t.size()) {
        return false;
    }
    const unsigned char c = static_cast<unsigned char>(t[at]);
    return c < 0x80 ? IsAsciiLetter(c) : (c >= 0xC3 && c <= 0xD4);
}

bool IsWordOfLetters(const char* word) { return LetterAt(word, 0); }

// At least the bytes of the longest word of kCodeWords.
constexpr std::size_t kLongestCodeWord = 32;
constexpr bool WordsFit() {
    for (const CodeWord& w : kCodeWords) {
        if (std::char_traits<char>::length(w.word) > kLongestCodeWord) {
            return false;
        }
    }
    return true;
}
static_assert(WordsFit(), "a code word longer than kLongestCodeWord");
constexpr bool WordsHaveTwoBytes() {
    for (const CodeWord& w : kCodeWords) {
        if (std::char_traits<char>::length(w.word) < 2) {
            return false;
        }
    }
    return true;
}
static_assert(WordsHaveTwoBytes(), "the look for code words starts from their first two bytes");
// How far from a run of digits its code word, or the word naming another number, is
// looked for: the gap, the word, and the backslashes of a few layers of escapes.
constexpr std::size_t kCodeReach = 2 * kCodeGapBytes + kLongestCodeWord;

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}
bool StartsWith(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

// No digit and no end of a sentence or line between two places, and at most kCodeGapBytes
// bytes but for the backslashes of escapes.
bool PlainGap(std::string_view t, std::size_t from, std::size_t to) {
    if (to < from) {
        return false;
    }
    const std::string_view gap = t.substr(from, to - from);
    std::size_t counted = 0;
    for (std::size_t i = 0; i < gap.size(); ++i) {
        const char c = gap[i];
        if (c == '\\') {
            if (i + 1 < gap.size() && (gap[i + 1] == 'n' || gap[i + 1] == 'r')) {
                return false;  // an escaped line break
            }
            continue;
        }
        if (++counted > kCodeGapBytes || IsDigit(static_cast<unsigned char>(c)) || c == '.' || c == '!' || c == '?' ||
            c == '\n' || c == '\r' || c == ';') {
            return false;
        }
    }
    for (const char* end : {"。", "！", "？", "；"}) {
        if (gap.find(end) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

// What follows a run, up to a code word after it, starts with a word of kCodeLinks.
bool LinkedGap(std::string_view lower, std::size_t from, std::size_t to) {
    while (from < to && lower[from] == ' ') {
        ++from;
    }
    const std::string_view gap = lower.substr(from, to - from);
    for (const char* link : kCodeLinks) {
        if (StartsWith(gap, link) &&
            (!IsWordOfLetters(link) || !LetterAt(lower, from + std::char_traits<char>::length(link)))) {
            return true;
        }
    }
    return false;
}

// The run [from, to) is part of a longer number or a word, or stands against a currency.
bool PartOfSomethingElse(std::string_view t, std::size_t from, std::size_t to) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    if (from > 0) {
        const unsigned char p = at(from - 1);
        if ((IsAsciiLetter(p) && !EscapeLetter(t, from - 1)) || p == '_' || p == '+' || p == '#' || p == '$') {
            return true;
        }
        if ((p == '.' || p == ',' || p == ':' || p == '/' || p == '-' || p == ' ') && from >= 2 &&
            IsDigit(at(from - 2))) {
            return true;
        }
    }
    if (to < t.size()) {
        const unsigned char n = at(to);
        if (IsAsciiLetter(n) || n == '%' || n == '_') {
            return true;
        }
        if ((n == '.' || n == ',' || n == ':' || n == '/' || n == '-' || n == ' ') && to + 1 < t.size() &&
            IsDigit(at(to + 1))) {
            return true;
        }
    }
    // Currencies and units are no ASCII.
    if ((from == 0 || at(from - 1) < 0x80) && (to == t.size() || at(to) < 0x80)) {
        return false;
    }
    const std::string_view before = t.substr(0, from), after = t.substr(to);
    for (const char* currency : {"¥", "￥", "€", "£"}) {
        if (EndsWith(before, currency) || StartsWith(after, currency)) {
            return true;
        }
    }
    for (const char* unit : {"元", "円", "块"}) {
        if (StartsWith(after, unit)) {
            return true;
        }
    }
    return false;
}

// The run at `from` comes right after a word of kOtherNumberWords (spaces, ':', '#' and
// '.' between).
bool AfterOtherNumberWord(std::string_view lower, std::size_t from) {
    std::string_view before = lower.substr(0, from);
    for (;;) {
        if (!before.empty() &&
            (before.back() == ' ' || before.back() == ':' || before.back() == '#' || before.back() == '.')) {
            before.remove_suffix(1);
        } else if (EndsWith(before, "：")) {
            before.remove_suffix(std::string_view("：").size());
        } else {
            break;
        }
    }
    // Most numbers follow a byte no such word ends with.
    static const std::array<bool, 256> lastBytes = [] {
        std::array<bool, 256> last{};
        for (const char* word : kOtherNumberWords) {
            last[static_cast<unsigned char>(word[std::char_traits<char>::length(word) - 1])] = true;
        }
        return last;
    }();
    if (before.empty() || !lastBytes[static_cast<unsigned char>(before.back())]) {
        return false;
    }
    for (const char* word : kOtherNumberWords) {
        const std::string_view w(word);
        if (EndsWith(before, w) && (!IsWordOfLetters(word) || !LetterBefore(lower, before.size() - w.size()))) {
            return true;
        }
    }
    return false;
}

// Whether a code word found at [at, end) of the lowered text (positions as in t) makes
// the run [from, to) a code. Letters and gaps are read on t: lowering changes neither.
bool WordMakesACode(std::string_view t, std::string_view lower, std::size_t lowerAt, std::size_t at, std::size_t end,
                    bool whole, std::size_t from, std::size_t to) {
    if (whole && (LetterBefore(t, at) || LetterAt(t, end))) {
        return false;
    }
    return (end <= from && PlainGap(t, end, from)) ||
           (at >= to && PlainGap(t, to, at) && LinkedGap(lower, to - lowerAt, at - lowerAt));
}

// Tells the runs of digits of one text that are one-time codes. Each run looks only at the
// bytes near it; once a text has had many runs looked at, its code words are found once
// for the whole text instead, so a long text full of numbers stays one pass.
class CodeRuns {
public:
    explicit CodeRuns(std::string_view t) : t_(t) {}

    bool IsCode(std::size_t from, std::size_t to) {
        if (to - from < 4 || to - from > 10 || PartOfSomethingElse(t_, from, to)) {
            return false;
        }
        if (words_.empty() && ++looked_ > kLooksBeforeWhole) {
            FindAllWords();
        }
        return words_.empty() ? NearWords(from, to) : KnownWords(from, to);
    }

private:
    static constexpr int kLooksBeforeWhole = 16;
    struct Word {
        std::size_t at, end;
        bool whole;
    };

    // The window around the run, lowered.
    bool NearWords(std::size_t from, std::size_t to) const {
        const std::size_t low = from > kCodeReach ? from - kCodeReach : 0;
        const std::size_t high = std::min(t_.size(), to + kCodeReach);
        const std::string lower = Lower(t_.substr(low, high - low));
        if (AfterOtherNumberWord(lower, from - low)) {
            return false;
        }
        // Every place of the window where some code word starts, in one pass: a place
        // whose byte starts no code word (most of them) costs one look at a table.
        const WordStarts& starts = TheWordStarts();
        for (std::size_t at = 0; at + 1 < lower.size(); ++at) {
            const WordStart& start = starts[static_cast<unsigned char>(lower[at])];
            if (!start.seconds[static_cast<unsigned char>(lower[at + 1])]) {
                continue;  // every code word has two bytes at least
            }
            for (const CodeWord* w : start.words) {
                const std::string_view word(w->word);
                if (lower.compare(at, word.size(), word) == 0 &&
                    WordMakesACode(t_, lower, low, low + at, low + at + word.size(), IsWordOfLetters(w->word), from,
                                   to)) {
                    return true;
                }
            }
        }
        return false;
    }

    // The code words by their first byte, with the second bytes they go on with.
    struct WordStart {
        std::vector<const CodeWord*> words;
        std::bitset<256> seconds;
    };
    using WordStarts = std::array<WordStart, 256>;
    static const WordStarts& TheWordStarts() {
        static const WordStarts starts = [] {
            WordStarts byByte;
            for (const CodeWord& w : kCodeWords) {
                WordStart& start = byByte[static_cast<unsigned char>(w.word[0])];
                start.words.push_back(&w);
                start.seconds.set(static_cast<unsigned char>(w.word[1]));
            }
            return byByte;
        }();
        return starts;
    }

    void FindAllWords() {
        lower_ = Lower(t_);
        for (const CodeWord& w : kCodeWords) {
            const std::string_view word(w.word);
            for (std::size_t at = lower_.find(word); at != std::string::npos; at = lower_.find(word, at + 1)) {
                words_.push_back({at, at + word.size(), IsWordOfLetters(w.word)});
            }
        }
        std::sort(words_.begin(), words_.end(), [](const Word& x, const Word& y) { return x.at < y.at; });
        if (words_.empty()) {
            words_.push_back({t_.size() + 1, t_.size() + 1, false});  // none: stands for "found"
        }
    }

    bool KnownWords(std::size_t from, std::size_t to) const {
        if (AfterOtherNumberWord(lower_, from)) {
            return false;
        }
        const std::size_t low = from > kCodeReach ? from - kCodeReach : 0;
        auto w = std::lower_bound(words_.begin(), words_.end(), low,
                                  [](const Word& x, std::size_t at) { return x.at < at; });
        for (; w != words_.end() && w->at <= to + kCodeReach; ++w) {
            if (w->end <= t_.size() && WordMakesACode(t_, lower_, 0, w->at, w->end, w->whole, from, to)) {
                return true;
            }
        }
        return false;
    }

    std::string_view t_;
    int looked_ = 0;
    std::string lower_;
    std::vector<Word> words_;
};

// The offset of the first byte of a run of at least four ASCII digits at or after i, or
// npos. Sixteen bytes a step, overlapping by three, so a run across a step is seen.
std::size_t NextFourDigits(std::string_view text, std::size_t i) {
    const char* const data = text.data();
    const std::size_t size = text.size();
#if defined(__SSE2__)
    const __m128i below = _mm_set1_epi8('0' - 1);
    const __m128i above = _mm_set1_epi8('9' + 1);
    for (; i + 16 <= size; i += 13) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // Signed compares: bytes of 0x80 and up are negative, so never digits.
        const __m128i digits = _mm_and_si128(_mm_cmpgt_epi8(bytes, below), _mm_cmplt_epi8(bytes, above));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(digits));
        const unsigned four = m & (m >> 1) & (m >> 2) & (m >> 3);
        if (four != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(four));
        }
    }
#endif
    for (std::size_t run = 0; i < size; ++i) {
        run = IsDigit(static_cast<unsigned char>(data[i])) ? run + 1 : 0;
        if (run == 4) {
            return i - 3;
        }
    }
    return std::string_view::npos;
}

// Calls found(from, to) for each one-time code of t, in order, until it returns false.
template <typename Found>
void ForEachCode(std::string_view t, Found found) {
    CodeRuns runs(t);
    for (std::size_t at = NextFourDigits(t, 0); at != std::string_view::npos;) {
        std::size_t from = at, to = at;
        while (from > 0 && IsDigit(static_cast<unsigned char>(t[from - 1]))) {
            --from;  // a step may start inside a run
        }
        while (to < t.size() && IsDigit(static_cast<unsigned char>(t[to]))) {
            ++to;
        }
        if (runs.IsCode(from, to) && !found(from, to)) {
            return;
        }
        at = NextFourDigits(t, to);
    }
}

// Whether the run of digits holding [at, at + 4) is a code; *end is where the run ends.
bool CodeRunAt(CodeRuns& runs, std::string_view t, std::size_t at, std::size_t* end) {
    std::size_t from = at, to = at;
    while (from > 0 && IsDigit(static_cast<unsigned char>(t[from - 1]))) {
        --from;
    }
    while (to < t.size() && IsDigit(static_cast<unsigned char>(t[to]))) {
        ++to;
    }
    *end = to;
    return runs.IsCode(from, to);
}

#if defined(__x86_64__)
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

// ScanForCode's sixteen-byte steps, thirty-two bytes a step (where the processor has AVX2),
// from i with the digits among the three bytes before it in carry (bit 0: i - 3). True once
// the name or a code is found; else i and carry are where the steps stopped, fewer than 33
// bytes before the end.
__attribute__((target("avx2"))) bool ScanForCodeAvx2(std::string_view text, CodeRuns& runs, std::size_t& i,
                                                     unsigned& carry) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i u = _mm256_set1_epi8('u');
    const __m256i v = _mm256_set1_epi8('v');
    const __m256i e = _mm256_set1_epi8('e');
    const __m256i shift = _mm256_set1_epi8(static_cast<char>(0x80 - '0'));
    const __m256i tenth = _mm256_set1_epi8(static_cast<char>(0x80 + 10));
    while (i + 33 <= size) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 1));
        const __m256i escapes = _mm256_and_si256(_mm256_cmpeq_epi8(here, backslash), _mm256_cmpeq_epi8(next, u));
        const __m256i names = _mm256_and_si256(_mm256_cmpeq_epi8(here, v), _mm256_cmpeq_epi8(next, e));
        const std::uint32_t m =
            static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(tenth, _mm256_add_epi8(here, shift))));
        const std::uint64_t c = (static_cast<std::uint64_t>(m) << 3) | carry;  // bit k: byte i - 3 + k
        const std::uint64_t four = c & (c >> 1) & (c >> 2) & (c >> 3);
        std::uint32_t starts = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(escapes, names)));
        carry = m >> 29;
        if ((starts | four) == 0) {  // nearly every step
            i += 32;
            continue;
        }
        for (; starts != 0; starts &= starts - 1) {
            if (StartsAName(text, i + static_cast<std::size_t>(__builtin_ctz(starts)))) {
                return true;
            }
        }
        if (four != 0) {
            std::size_t end = 0;
            if (CodeRunAt(runs, text, i + static_cast<std::size_t>(__builtin_ctzll(four)) - 3, &end)) {
                return true;
            }
            i = end;  // the pairs up to i + 31 are looked at; those in the run are digits
            carry = 0;
            continue;
        }
        i += 32;
    }
    return false;
}
#endif

// FindNameStart and a look for a one-time code in one pass over the text: every text bound
// for a line comes here, and a text without a run of four digits costs one more compare of
// each sixteen bytes than the look for the name alone.
bool ScanForCode(std::string_view text) {
    CodeRuns runs(text);
    const char* const data = text.data();
    const std::size_t size = text.size();
    std::size_t i = 0;
    unsigned carry = 0;  // which of the three bytes before i are digits (bit 0: i - 3)
#if defined(__x86_64__)
    if (HasAvx2() && ScanForCodeAvx2(text, runs, i, carry)) {
        return true;
    }
#endif
    (void)carry;  // no vector steps on this processor
#if defined(__SSE2__)
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u');
    const __m128i v = _mm_set1_epi8('v');
    const __m128i e = _mm_set1_epi8('e');
    // '0'..'9' moved to the lowest ten signed bytes: one compare tells a digit.
    const __m128i shift = _mm_set1_epi8(static_cast<char>(0x80 - '0'));
    const __m128i tenth = _mm_set1_epi8(static_cast<char>(0x80 + 10));
    while (i + 17 <= size) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
        const __m128i escapes = _mm_and_si128(_mm_cmpeq_epi8(here, backslash), _mm_cmpeq_epi8(next, u));
        const __m128i names = _mm_and_si128(_mm_cmpeq_epi8(here, v), _mm_cmpeq_epi8(next, e));
        const unsigned m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(_mm_add_epi8(here, shift), tenth)));
        const unsigned c = (m << 3) | carry;  // bit k: byte i - 3 + k
        const unsigned four = c & (c >> 1) & (c >> 2) & (c >> 3);
        unsigned starts = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(escapes, names)));
        carry = m >> 13;
        if ((starts | four) == 0) {  // nearly every step
            i += 16;
            continue;
        }
        for (; starts != 0; starts &= starts - 1) {
            if (StartsAName(text, i + static_cast<std::size_t>(__builtin_ctz(starts)))) {
                return true;
            }
        }
        if (four != 0) {
            std::size_t end = 0;
            if (CodeRunAt(runs, text, i + static_cast<std::size_t>(__builtin_ctz(four)) - 3, &end)) {
                return true;
            }
            i = end;  // the pairs up to i + 15 are looked at; those in the run are digits
            carry = 0;
            continue;
        }
        i += 16;
    }
#endif
    std::size_t run = 0;  // digits right before i
    while (run < 3 && i > run && IsDigit(static_cast<unsigned char>(data[i - 1 - run]))) {
        ++run;
    }
    for (; i < size; ++i) {
        if (i + 1 < size && ((data[i] == '\\' && data[i + 1] == 'u') || (data[i] == 'v' && data[i + 1] == 'e')) &&
            StartsAName(text, i)) {
            return true;
        }
        run = IsDigit(static_cast<unsigned char>(data[i])) ? run + 1 : 0;
        if (run == 4) {
            std::size_t end = 0;
            if (CodeRunAt(runs, text, i - 3, &end)) {
                return true;
            }
            i = end - 1;  // the byte at end is no digit
            run = 0;
        }
    }
    return false;
}

// ---- the scan ----------------------------------------------------------------------------

struct Edit {
    std::size_t begin;  // replaced bytes [begin, end) of the text scanned
    std::size_t end;
    std::string replacement;
};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsStructural(char c) { return c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':'; }

std::size_t SkipBlanks(std::string_view text, std::size_t i) {
    while (i < text.size() && IsBlank(text[i])) {
        ++i;
    }
    return i;
}

// The offset of the quote closing the string whose content starts at i, or npos.
std::size_t StringEnd(std::string_view text, std::size_t i) {
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            return i;
        }
        i += c == '\\' ? 2 : 1;
    }
    return std::string_view::npos;
}

// The end of a run of bytes that are neither blank, structural nor a quote: a number,
// a literal, or bytes that cannot be a token.
std::size_t BareEnd(std::string_view text, std::size_t i) {
    while (i < text.size() && !IsBlank(text[i]) && !IsStructural(text[i]) && text[i] != '"') {
        ++i;
    }
    return i;
}

// The end of the object or array opening at i (past its closing bracket), or the text's
// end when it is not closed. Strings inside are passed over whole.
std::size_t CompositeEnd(std::string_view text, std::size_t i) {
    std::size_t depth = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t close = StringEnd(text, i + 1);
            if (close == std::string_view::npos) {
                return text.size();
            }
            i = close + 1;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return i + 1;
        }
        ++i;
    }
    return text.size();
}

bool NamesTheCode(std::string_view raw, std::string& scratch) {
    if (raw.size() < kNameLength || raw.size() > kMaxNameSpelling) {
        return false;
    }
    if (raw == kVerifyCodeMember) {
        return true;
    }
    if (raw.find('\\') == std::string_view::npos) {
        return false;
    }
    Unescape(raw, scratch, nullptr);
    return scratch == kVerifyCodeMember;
}

// The edit hiding the value that starts at i (after a "verifyCode": ), and where to read
// on. A literal or a byte that starts no value is left as it is.
std::size_t MaskValueAt(std::string_view text, std::size_t i, std::vector<Edit>& edits) {
    if (i >= text.size()) {
        return i;
    }
    const char c = text[i];
    if (c == '"') {
        const std::size_t close = StringEnd(text, i + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        edits.push_back({i + 1, end, kVerifyCodeMask});
        return close == std::string_view::npos ? text.size() : close + 1;
    }
    const std::string quoted = std::string("\"") + kVerifyCodeMask + "\"";
    if (c == '{' || c == '[') {
        const std::size_t end = CompositeEnd(text, i);
        edits.push_back({i, end, quoted});
        return end;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t end = BareEnd(text, i);
        edits.push_back({i, end, quoted});
        return end;
    }
    return i;
}

void CollectEdits(std::string_view text, int layer, std::vector<Edit>& edits);

// Every one-time code of text, and every other run of the same digits standing alone in
// it ("enter 483920 again"), becomes the mask.
void AddCodeEdits(std::string_view text, std::vector<Edit>& edits) {
    std::unordered_set<std::string_view> codes;
    ForEachCode(text, [&](std::size_t from, std::size_t to) {
        codes.insert(text.substr(from, to - from));
        return true;
    });
    if (codes.empty()) {
        return;
    }
    // One more pass over the runs of digits: each that equals a code goes too.
    for (std::size_t at = NextFourDigits(text, 0); at != std::string_view::npos; at = NextFourDigits(text, at)) {
        const std::size_t from = at;
        while (at < text.size() && IsDigit(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
        if (codes.count(text.substr(from, at - from)) != 0) {
            edits.push_back({from, at, kVerifyCodeMask});
        }
    }
}

// The edits in order and without overlap: one inside another goes, two that overlap
// become one over both.
void MergeEdits(std::vector<Edit>& edits) {
    std::stable_sort(edits.begin(), edits.end(), [](const Edit& x, const Edit& y) {
        return x.begin < y.begin || (x.begin == y.begin && x.end > y.end);
    });
    std::size_t kept = 0;
    for (std::size_t k = 0; k < edits.size(); ++k) {
        if (kept > 0 && edits[k].begin < edits[kept - 1].end) {
            edits[kept - 1].end = std::max(edits[kept - 1].end, edits[k].end);
            continue;
        }
        if (kept != k) {
            edits[kept] = std::move(edits[k]);
        }
        ++kept;
    }
    edits.resize(kept);
}

// Masks inside the content of a string token, [begin, end) of text, when it could hold a
// member named so: its edits, made at the inner layer, are mapped back and escaped once.
void DescendInto(std::string_view text, std::size_t begin, std::size_t end, int layer, std::vector<Edit>& edits) {
    const std::string_view raw = text.substr(begin, end - begin);
    if (!MayNameTheCode(raw)) {
        return;
    }
    if (layer >= kMaxLayers) {
        edits.push_back({begin, end, kVerifyCodeMask});
        return;
    }
    std::string inner;
    std::vector<std::size_t> from;
    Unescape(raw, inner, &from);
    std::vector<Edit> innerEdits;
    CollectEdits(inner, layer + 1, innerEdits);
    for (Edit& edit : innerEdits) {
        edits.push_back({begin + from[edit.begin], begin + from[edit.end], EscapeOnce(edit.replacement)});
    }
}

// Appends, in order and without overlap, the edits that hide every code in text: the
// values of members so named, and the one-time codes of this layer and of every layer
// within that a string's escapes could change.
void CollectEdits(std::string_view text, int layer, std::vector<Edit>& edits) {
    std::string scratch;
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (IsBlank(c) || IsStructural(c)) {
            ++i;
            continue;
        }
        if (c != '"') {
            i = BareEnd(text, i);
            continue;
        }
        const std::size_t close = StringEnd(text, i + 1);
        const std::size_t end = close == std::string_view::npos ? text.size() : close;
        if (close != std::string_view::npos) {
            const std::size_t after = SkipBlanks(text, close + 1);
            if (after < text.size() && text[after] == ':' && NamesTheCode(text.substr(i + 1, end - i - 1), scratch)) {
                i = MaskValueAt(text, SkipBlanks(text, after + 1), edits);
                continue;
            }
        }
        DescendInto(text, i + 1, end, layer, edits);
        i = close == std::string_view::npos ? text.size() : close + 1;
    }
    AddCodeEdits(text, edits);
    MergeEdits(edits);
}

std::string MaskSlow(std::string_view text) {
    std::vector<Edit> edits;
    CollectEdits(text, 0, edits);
    if (edits.empty()) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size() + edits.size() * 8);
    std::size_t at = 0;
    for (const Edit& edit : edits) {
        out.append(text.data() + at, edit.begin - at);
        out += edit.replacement;
        at = edit.end;
    }
    out.append(text.data() + at, text.size() - at);
    return out;
}

}  // namespace

std::optional<std::string> FindOneTimeCode(std::string_view text) {
    std::optional<std::string> code;
    ForEachCode(text, [&](std::size_t from, std::size_t to) {
        code = std::string(text.substr(from, to - from));
        return false;
    });
    return code;
}

bool MayNameTheCode(std::string_view text) { return FindNameStart(text); }

bool MayHoldACode(std::string_view text) {
    try {
        return ScanForCode(text);
    } catch (...) {
        return true;  // out of memory: unsure, so the text is masked (or left out)
    }
}

std::string MaskVerifyCodes(std::string_view text) {
    try {
        return MayHoldACode(text) ? MaskSlow(text) : std::string(text);
    } catch (...) {
        // Out of memory: nothing of the text rather than a code.
        return std::string();
    }
}

std::ostream& operator<<(std::ostream& out, const LogSafe& loggable) {
    if (loggable.mayHoldACode.has_value() ? *loggable.mayHoldACode : MayHoldACode(loggable.text)) {
        return out << MaskVerifyCodes(loggable.text);
    }
    return out.write(loggable.text.data(), static_cast<std::streamsize>(loggable.text.size()));
}

}  // namespace Velmora
