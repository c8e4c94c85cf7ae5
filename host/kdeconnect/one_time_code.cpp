/*
 * Finds a one-time code in a message, and hides a known code in a text. FindOneTimeCode lowers the
 * text, collects where code words stand, then takes the digit runs from left to right: a run that
 * is too short, too long or part of something else is dropped, and the first one close enough to a
 * code word is the answer. All positions are byte offsets, valid in both the original and the
 * lowered text because Lower keeps every length. HideCode works on its own from a code it is
 * given, and no state is kept between calls.
 */
#include "kdeconnect/one_time_code.h"

#include <algorithm>
#include <string>
#include <vector>

namespace kdeconnect {

namespace {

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
            // The lower-case letter is 0x20 further on: "É" (C3 89) becomes "é" (C3 A9). 0x97 is
            // left out because it is the multiplication sign, not a letter.
            if (c == 0xC3 && n >= 0x80 && n <= 0x9E && n != 0x97) {
                n = static_cast<unsigned char>(n + 0x20);
            } else if (c == 0xD0 && n >= 0x90 && n <= 0x9F) {
                n = static_cast<unsigned char>(n + 0x20);
            } else if (c == 0xD0 && n >= 0xA0 && n <= 0xAF) {
                // These capitals have their lower case under the next lead byte, so both bytes
                // change: "С" (D0 A1) becomes "с" (D1 81).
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

// A letter of an alphabetic script (ASCII, Latin, Greek, Cyrillic: lead bytes up to 0xD4)
// starts or ends at the byte; CJK is no letter here, so its words need no boundary.
bool LetterBefore(const std::string& t, std::size_t at) {
    if (at == 0) {
        return false;
    }
    const unsigned char c = static_cast<unsigned char>(t[at - 1]);
    if (c < 0x80) {
        return IsAsciiLetter(c);
    }
    std::size_t lead = at - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the lead byte: before a place that
    // follows "é" (C3 A9) it moves from A9 to C3.
    while (lead > 0 && (static_cast<unsigned char>(t[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    const unsigned char l = static_cast<unsigned char>(t[lead]);
    return l >= 0xC3 && l <= 0xD4;
}
bool LetterAt(const std::string& t, std::size_t at) {
    if (at >= t.size()) {
        return false;
    }
    const unsigned char c = static_cast<unsigned char>(t[at]);
    return c < 0x80 ? IsAsciiLetter(c) : (c >= 0xC3 && c <= 0xD4);
}

// Judged by the first character alone. A word that starts with a letter must stand by itself in
// the text; others, such as CJK words, match anywhere.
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
// FindOneTimeCode looks back only this many bytes beyond the gap for the start of a word, so a
// longer word could be missed there.
static_assert(WordsFit(), "a code word longer than kLongestCodeWord");

// A half-open byte range: to is the place just after the word.
struct Span {
    std::size_t from, to;
};

// Where code words stand in the lowered text.
std::vector<Span> CodeWordsIn(const std::string& lower) {
    std::vector<Span> spans;
    for (const CodeWord& w : kCodeWords) {
        const std::string word = w.word;
        const bool whole = IsWordOfLetters(w.word);
        for (std::size_t at = lower.find(word); at != std::string::npos; at = lower.find(word, at + 1)) {
            // Were "pin" in the list, it would be passed over in "spinning" but found in "PIN:"
            // once lowered.
            if (whole && (LetterBefore(lower, at) || LetterAt(lower, at + word.size()))) {
                continue;
            }
            spans.push_back({at, at + word.size()});
        }
    }
    // The spans were gathered word by word; the binary search and the early stop in
    // FindOneTimeCode need them in order of their start.
    std::sort(spans.begin(), spans.end(), [](const Span& x, const Span& y) { return x.from < y.from; });
    return spans;
}

// No digit and no end of a sentence between two places.
bool PlainGap(const std::string& t, std::size_t from, std::size_t to) {
    // The order is checked first, since the unsigned difference would wrap if to were before from.
    if (to < from || to - from > kCodeGapBytes) {
        return false;
    }
    const std::string_view gap(t.data() + from, to - from);
    for (const char c : gap) {
        if (IsDigit(static_cast<unsigned char>(c)) || c == '.' || c == '!' || c == '?' || c == '\n' || c == ';') {
            return false;
        }
    }
    // These marks take several bytes in UTF-8, so the loop over single bytes cannot see them.
    for (const char* end : {"。", "！", "？", "；"}) {
        if (gap.find(end) != std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// What follows a run, up to a code word after it, starts with a word of kCodeLinks.
bool LinkedGap(const std::string& lower, std::size_t from, std::size_t to) {
    while (from < to && lower[from] == ' ') {
        ++from;
    }
    const std::string_view gap(lower.data() + from, to - from);
    for (const char* link : kCodeLinks) {
        const std::string_view l(link);
        // A link made of letters must end where it matches: "is" would not count in "issue".
        if (gap.substr(0, l.size()) == l && (!IsWordOfLetters(link) || !LetterAt(lower, from + l.size()))) {
            return true;
        }
    }
    return false;
}

// The run [from, to) is part of a longer number or a word, or stands against a currency.
bool PartOfSomethingElse(const std::string& t, std::size_t from, std::size_t to) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(t[i]); };
    if (from > 0) {
        const unsigned char p = at(from - 1);
        // Refuses runs such as "A1234", "+1234", "#1234" and "$1234".
        if (IsAsciiLetter(p) || p == '_' || p == '+' || p == '#' || p == '$') {
            return true;
        }
        // A separator counts only with a digit beyond it: the 3456 of "12 3456" is refused, while
        // "G-3456" and ": 3456" pass.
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
        // The same test on the other side lets "1234." at the end of a sentence pass but refuses
        // "1234.50".
        if ((n == '.' || n == ',' || n == ':' || n == '/' || n == '-' || n == ' ') && to + 1 < t.size() &&
            IsDigit(at(to + 1))) {
            return true;
        }
    }
    const std::string_view before(t.data(), from), after(t.data() + to, t.size() - to);
    for (const char* currency : {"¥", "￥", "€", "£"}) {
        if (EndsWith(before, currency) || after.substr(0, std::string_view(currency).size()) == currency) {
            return true;
        }
    }
    for (const char* unit : {"元", "円", "块"}) {
        if (after.substr(0, std::string_view(unit).size()) == unit) {
            return true;
        }
    }
    return false;
}

// The run comes right after a word of kOtherNumberWords (spaces, ':' and '#' between).
bool AfterOtherNumberWord(const std::string& lower, std::size_t from) {
    std::string_view before(lower.data(), from);
    // For "order no.: 12345" this strips the space, ':' and '.' and leaves "order no". A word in
    // kOtherNumberWords must therefore not end in one of these characters, or it could never
    // match.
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
    for (const char* word : kOtherNumberWords) {
        const std::string_view w(word);
        if (!EndsWith(before, w)) {
            continue;
        }
        // Only the front needs a boundary check; the end is where the separators or the digits
        // begin.
        if (!IsWordOfLetters(word) || !LetterBefore(lower, before.size() - w.size())) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<std::string> FindOneTimeCode(std::string_view text) {
    const std::string t(text);
    const std::string lower = Lower(text);
    const std::vector<Span> words = CodeWordsIn(lower);
    if (words.empty()) {
        return std::nullopt;
    }
    // The loop has no step of its own: each pass moves i on, either by one byte or past the whole
    // run.
    for (std::size_t i = 0; i < t.size();) {
        if (!IsDigit(static_cast<unsigned char>(t[i]))) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < t.size() && IsDigit(static_cast<unsigned char>(t[end]))) {
            ++end;
        }
        const std::size_t from = i, length = end - i;
        // Set before any test can skip the run, so the tail of a refused run is never tried:
        // "12345678901" has eleven digits and does not yield ten of them.
        i = end;
        if (length < 4 || length > 10 || PartOfSomethingElse(t, from, end) || AfterOtherNumberWord(lower, from)) {
            continue;
        }
        // Only the words near the run: a long text full of both stays linear.
        const std::size_t low = from > kCodeGapBytes + kLongestCodeWord ? from - kCodeGapBytes - kLongestCodeWord : 0;
        // A word may end a full gap before the run and start up to 32 bytes earlier. Were the gap
        // 40, a run at 500 would be searched from 428; near the start of the text low is 0, so the
        // subtraction cannot wrap.
        auto w = std::lower_bound(words.begin(), words.end(), low,
                                  [](const Span& x, std::size_t at) { return x.from < at; });
        for (; w != words.end() && w->from <= end + kCodeGapBytes; ++w) {
            // A code word before the run needs only a plain gap. One after it must also be joined
            // by a link word, so a number that merely precedes a code word is not taken.
            if ((w->to <= from && PlainGap(lower, w->to, from)) ||
                (w->from >= end && PlainGap(lower, end, w->from) && LinkedGap(lower, end, w->from))) {
                return t.substr(from, length);
            }
        }
    }
    return std::nullopt;
}

std::string HideCode(const std::string& text, const std::string& code) {
    // An empty code would be found at every position.
    if (code.empty()) {
        return text;
    }
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(code); at != std::string::npos; at = text.find(code, at + 1)) {
        const std::size_t end = at + code.size();
        // A code inside a longer number is left alone: 1234 is not hidden in 12345.
        const bool alone = (at == 0 || !IsDigit(static_cast<unsigned char>(text[at - 1]))) &&
                           (end >= text.size() || !IsDigit(static_cast<unsigned char>(text[end])));
        // An occurrence overlapping one already hidden is skipped, which also keeps at - from
        // below from wrapping. With the code "1-1" in "1-1-1", the match at 0 sets from to 3, the
        // one at 2 is skipped, and "-1" is copied as the rest.
        if (!alone || at < from) {
            continue;
        }
        out.append(text, from, at - from);
        out += kHiddenCode;
        from = end;
    }
    out.append(text, from, std::string::npos);
    return out;
}

}  // namespace kdeconnect
