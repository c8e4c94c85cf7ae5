/*
 * Turns a logging event into text by a log4cplus conversion pattern, escaping line breaks in the
 * message so that they cannot split a log line. The constructor cuts the pattern at its one plain
 * %m into an optional leading date, a part before the message and a part after it; formatAndAppend
 * then writes date, before, message and after in that order. A pattern that cannot be cut this way
 * goes whole to a stock PatternLayout. The date text and the cached parts are state shared between
 * calls, so the lock lines_ is held while they are in use.
 */
#include "velmora_host/line_layout.h"

#include <ostream>
#include <sstream>

#include <log4cplus/helpers/timehelper.h>
#include <log4cplus/streams.h>
#include <log4cplus/spi/loggingevent.h>

#include "hostcommon/peer_text.h"

namespace velmora {
namespace host {

namespace {

// Looked up in this order: when both are set, ConversionPattern decides and Pattern is not read by
// the constructor.
const log4cplus::tstring kPatternKeys[] = {LOG4CPLUS_TEXT("ConversionPattern"), LOG4CPLUS_TEXT("Pattern")};

// A PatternLayout of part of the pattern, with the other properties (NDCMaxDepth) kept.
std::unique_ptr<log4cplus::PatternLayout> PartLayout(const log4cplus::helpers::Properties& properties,
                                                     const log4cplus::tstring& key, const log4cplus::tstring& part) {
    // Null stands for "nothing to write here", as for the part before the message in "%m%n";
    // formatAndAppend tests for it.
    if (part.empty()) {
        return nullptr;
    }
    log4cplus::helpers::Properties partProperties = properties;
    partProperties.setProperty(key, part);
    return std::make_unique<log4cplus::PatternLayout>(partProperties);
}

}  // namespace

// Gives the index of the percent sign of the one unmodified %m, or npos when the pattern cannot be
// cut there. In "%p %m%n" the scan passes %p, finds the message at 3, goes on past %n to rule out
// a second one, and returns 3.
log4cplus::tstring::size_type LinePatternLayout::MessageAt(const log4cplus::tstring& pattern) {
    using size_type = log4cplus::tstring::size_type;
    size_type found = log4cplus::tstring::npos;
    for (size_type i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != LOG4CPLUS_TEXT('%')) {
            continue;
        }
        // The start stays on the percent sign while i moves on to what follows it, so the two
        // differ by exactly 1 at the conversion character when there are no modifiers.
        const size_type start = i++;
        if (i < pattern.size() && pattern[i] == LOG4CPLUS_TEXT('%')) {
            continue;  // a literal percent sign
        }
        // Modifiers: alignment, width, precision.
        while (i < pattern.size() && (pattern[i] == LOG4CPLUS_TEXT('-') || pattern[i] == LOG4CPLUS_TEXT('.') ||
                                      (pattern[i] >= LOG4CPLUS_TEXT('0') && pattern[i] <= LOG4CPLUS_TEXT('9')))) {
            ++i;
        }
        if (i >= pattern.size()) {
            break;
        }
        if (pattern[i] == LOG4CPLUS_TEXT('m')) {
            // A width or precision, as in "%-20m", has to be applied by PatternLayout, but a cut
            // pattern writes the message as it is.
            if (i != start + 1 || found != log4cplus::tstring::npos) {
                return log4cplus::tstring::npos;  // modified, or a second message
            }
            found = start;
        }
        // The braces are skipped as a block because a date option has its own %m, the month: in
        // "%D{%m/%d} %m" just the last one is the message.
        if (i + 1 < pattern.size() && pattern[i + 1] == LOG4CPLUS_TEXT('{')) {
            const size_type close = pattern.find(LOG4CPLUS_TEXT('}'), i + 2);
            if (close == log4cplus::tstring::npos) {
                return log4cplus::tstring::npos;  // let PatternLayout say what is wrong
            }
            i = close;
        }
    }
    return found;
}

// Moves a leading %D{...} out of the pattern into date_, cut around its %q. With "%D{%H:%M:%S.%q}
// %p %m%n", beforeMillis becomes "%H:%M:%S.", afterMillis is empty and " %p %m%n" remains. In any
// other case the pattern and date_ stay untouched, and the date is left to PatternLayout.
void LinePatternLayout::TakeDate(log4cplus::tstring& pattern) {
    const log4cplus::tstring open = LOG4CPLUS_TEXT("%D{");
    if (pattern.compare(0, open.size(), open) != 0) {
        return;
    }
    const log4cplus::tstring::size_type close = pattern.find(LOG4CPLUS_TEXT('}'), open.size());
    if (close == log4cplus::tstring::npos) {
        return;
    }
    const log4cplus::tstring option = pattern.substr(open.size(), close - open.size());
    const log4cplus::tstring::size_type millis = option.find(LOG4CPLUS_TEXT("%q"));
    // Exactly one "%q", and no "%%" or "%Q" whose reading could overlap it.
    if (millis == log4cplus::tstring::npos ||
        option.find(LOG4CPLUS_TEXT("%q"), millis + 2) != log4cplus::tstring::npos ||
        option.find(LOG4CPLUS_TEXT("%%")) != log4cplus::tstring::npos ||
        option.find(LOG4CPLUS_TEXT("%Q")) != log4cplus::tstring::npos) {
        return;
    }
    date_ = std::make_unique<Date>();
    date_->beforeMillis = option.substr(0, millis);
    date_->afterMillis = option.substr(millis + 2);
    pattern.erase(0, close + 1);
}

// Formats the texts around the milliseconds once per second and reuses them for further events in
// that second; the three digits are made anew each time. Needs date_ set and lines_ held, since it
// rewrites the kept texts.
void LinePatternLayout::WriteDate(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) {
    const log4cplus::helpers::Time time = event.getTimestamp();
    const std::time_t second = log4cplus::helpers::to_time_t(time);
    const long millis = log4cplus::helpers::microseconds_part(time) / 1000;
    // Tested for a difference, not for a later time, so a clock set back also gets fresh text.
    if (second != date_->second) {
        const log4cplus::helpers::Time whole = log4cplus::helpers::from_time_t(second);
        date_->before = date_->beforeMillis.empty() ? log4cplus::tstring()
                                                    : log4cplus::helpers::getFormattedTime(date_->beforeMillis, whole);
        date_->after = date_->afterMillis.empty() ? log4cplus::tstring()
                                                  : log4cplus::helpers::getFormattedTime(date_->afterMillis, whole);
        date_->second = second;
    }
    // Zero-padded to three places: 45678 microseconds are 45 ms, which gives 0, 4 and 5.
    const log4cplus::tchar digits[3] = {static_cast<log4cplus::tchar>(LOG4CPLUS_TEXT('0') + millis / 100),
                                        static_cast<log4cplus::tchar>(LOG4CPLUS_TEXT('0') + millis / 10 % 10),
                                        static_cast<log4cplus::tchar>(LOG4CPLUS_TEXT('0') + millis % 10)};
    output.write(date_->before.data(), static_cast<std::streamsize>(date_->before.size()));
    output.write(digits, 3);
    output.write(date_->after.data(), static_cast<std::streamsize>(date_->after.size()));
}

LinePatternLayout::LinePatternLayout(const log4cplus::helpers::Properties& properties) : log4cplus::Layout(properties) {
    for (const log4cplus::tstring& key : kPatternKeys) {
        if (!properties.exists(key)) {
            continue;
        }
        log4cplus::tstring pattern = properties.getProperty(key);
        const log4cplus::tstring::size_type at = MessageAt(pattern);
        if (at != log4cplus::tstring::npos) {
            TakeDate(pattern);
            // Searched again because TakeDate may have shortened the pattern, which moves the
            // message. It is still found, since the removed date was skipped as a block the first
            // time.
            const log4cplus::tstring::size_type rest = MessageAt(pattern);
            const log4cplus::tstring beforePart = pattern.substr(0, rest);
            // Steps over the two characters of %m: " %p %m%n" has it at 4, leaving " %p " before
            // and "%n" after.
            const log4cplus::tstring afterPart = pattern.substr(rest + 2);
            before_ = PartLayout(properties, key, beforePart);
            after_ = PartLayout(properties, key, afterPart);
            // A part with a field that can differ from event to event, such as %x, gets no cache
            // and is formatted each time.
            if (before_ && OnlyThreadFields(beforePart)) {
                beforeCache_ = std::make_unique<PartCache>();
            }
            if (after_ && OnlyThreadFields(afterPart)) {
                afterCache_ = std::make_unique<PartCache>();
            }
            return;
        }
        break;
    }
    // Reached with no pattern key at all, or with a pattern MessageAt turned down; PatternLayout
    // gets the properties unchanged and deals with them itself.
    whole_ = std::make_unique<log4cplus::PatternLayout>(properties);
}

LinePatternLayout::~LinePatternLayout() = default;

// True when the part's text is settled by level, logger and the two thread names, the key
// WritePart compares. A field allowed here must also be in that key, or a cached text would be
// written for the wrong event. " %-5p [%t] " passes; a part with %x or a date does not.
bool LinePatternLayout::OnlyThreadFields(const log4cplus::tstring& part) {
    using size_type = log4cplus::tstring::size_type;
    for (size_type i = 0; i < part.size(); ++i) {
        if (part[i] != LOG4CPLUS_TEXT('%')) {
            continue;
        }
        ++i;
        if (i < part.size() && part[i] == LOG4CPLUS_TEXT('%')) {
            continue;  // a literal percent sign
        }
        while (i < part.size() && (part[i] == LOG4CPLUS_TEXT('-') || part[i] == LOG4CPLUS_TEXT('.') ||
                                   (part[i] >= LOG4CPLUS_TEXT('0') && part[i] <= LOG4CPLUS_TEXT('9')))) {
            ++i;
        }
        if (i >= part.size()) {
            return false;
        }
        const log4cplus::tchar field = part[i];
        // The level's name, the logger's name, the thread's two names, a line break.
        if (field != LOG4CPLUS_TEXT('p') && field != LOG4CPLUS_TEXT('c') && field != LOG4CPLUS_TEXT('t') &&
            field != LOG4CPLUS_TEXT('T') && field != LOG4CPLUS_TEXT('n')) {
            return false;
        }
        if (i + 1 < part.size() && part[i + 1] == LOG4CPLUS_TEXT('{')) {
            const size_type close = part.find(LOG4CPLUS_TEXT('}'), i + 2);
            if (field != LOG4CPLUS_TEXT('c') || close == log4cplus::tstring::npos) {
                return false;  // only the logger's name takes an option (its precision)
            }
            i = close;
        }
    }
    return true;
}

// Writes one part, from the cache when an event with the same level, logger and thread names came
// before. With a cache the caller must hold lines_, because both the search and the replacement
// touch shared entries.
void LinePatternLayout::WritePart(log4cplus::tostream& output, log4cplus::PatternLayout& layout, PartCache* cache,
                                  const log4cplus::spi::InternalLoggingEvent& event) {
    if (cache == nullptr) {
        layout.formatAndAppend(output, event);
        return;
    }
    // Room for the threads that log, at a few levels each.
    constexpr std::size_t kKept = 16;
    const log4cplus::LogLevel level = event.getLogLevel();
    const log4cplus::tstring& logger = event.getLoggerName();
    const log4cplus::tstring& thread = event.getThread();
    const log4cplus::tstring& thread2 = event.getThread2();
    for (const Written& w : cache->written) {
        if (w.level == level && w.thread2 == thread2 && w.thread == thread && w.logger == logger) {
            output.write(w.text.data(), static_cast<std::streamsize>(w.text.size()));
            return;
        }
    }
    // Formatted into a stream of its own first, so that the finished text can be kept as well as
    // written.
    log4cplus::tostringstream text;
    layout.formatAndAppend(text, event);
    Written fresh{level, logger, thread, thread2, text.str()};
    // Has to come before the moves below, which take the text out of fresh.
    output.write(fresh.text.data(), static_cast<std::streamsize>(fresh.text.size()));
    if (cache->written.size() < kKept) {
        cache->written.push_back(std::move(fresh));
    } else {
        // Once 16 entries are kept, new ones overwrite them in turn, with next going from 15 back
        // to 0.
        cache->written[cache->next] = std::move(fresh);
        cache->next = (cache->next + 1) % kKept;
    }
}

void LinePatternLayout::formatAndAppend(log4cplus::tostream& output,
                                        const log4cplus::spi::InternalLoggingEvent& event) {
    if (whole_) {
        if (hostcommon::HasLineBreak(event.getMessage())) {
            // PatternLayout takes the message from the event, so the escaped text needs an event
            // of its own; the other fields are carried over so that the rest of the line comes out
            // the same.
            const log4cplus::spi::InternalLoggingEvent oneLine(
                event.getLoggerName(), event.getLogLevel(), event.getNDC(), event.getMDCCopy(),
                hostcommon::EscapeLineBreaks(event.getMessage()), event.getThread(), event.getThread2(),
                event.getTimestamp(), event.getFile(), event.getLine(), event.getFunction());
            whole_->formatAndAppend(output, oneLine);
            return;
        }
        whole_->formatAndAppend(output, event);
        return;
    }
    // Locked just when a date or a cache is in use, and then held to the end of the method, so the
    // message is written under it too.
    std::unique_lock<std::mutex> lock(lines_, std::defer_lock);
    if (date_ || beforeCache_ || afterCache_) {
        lock.lock();
    }
    if (date_) {
        WriteDate(output, event);
    }
    if (before_) {
        WritePart(output, *before_, beforeCache_.get(), event);
    }
    const log4cplus::tstring& message = event.getMessage();
    if (hostcommon::HasLineBreak(message)) {  // one message, one line: a line break in it is escaped
        const std::string oneLine = hostcommon::EscapeLineBreaks(message);
        output.write(oneLine.data(), static_cast<std::streamsize>(oneLine.size()));
    } else {
        output.write(message.data(), static_cast<std::streamsize>(message.size()));
    }
    if (after_) {
        WritePart(output, *after_, afterCache_.get(), event);
    }
}

}  // namespace host
}  // namespace velmora
