// The host's file layout: log4cplus's PatternLayout, except that the message itself
// ("%m" without modifiers) is written straight from the event. PatternLayout copies every
// message into a scratch string before writing it, and a phone's message makes lines of
// tens or hundreds of kilobytes. The fields around the message are formatted by
// PatternLayouts of the pattern's parts before and after it, so a line reads exactly as
// PatternLayout writes it. A pattern without exactly one plain "%m" is handed whole to a
// PatternLayout. A local date that starts the pattern ("%D{...}") with milliseconds
// ("%q") once and no other escape is formatted once a second, the milliseconds written
// into it: log4cplus formats the whole date for every line. Properties as PatternLayout's
// ("ConversionPattern", "NDCMaxDepth").
#pragma once

#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include <log4cplus/helpers/property.h>
#include <log4cplus/layout.h>
#include <log4cplus/tstring.h>

namespace velmora {
namespace host {

class LinePatternLayout : public log4cplus::Layout {
public:
    explicit LinePatternLayout(const log4cplus::helpers::Properties& properties);
    ~LinePatternLayout() override;

    void formatAndAppend(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event) override;

    // Where the one plain "%m" of a conversion pattern begins, or npos (none, more than one,
    // or one with modifiers). Literal "%%" and the braces of an option ("%D{%m}") are
    // passed over.
    static log4cplus::tstring::size_type MessageAt(const log4cplus::tstring& pattern);

private:
    // The date at the start of the pattern: its text before and after "%q".
    struct Date {
        log4cplus::tstring beforeMillis;
        log4cplus::tstring afterMillis;
        std::time_t second = -1;  // guarded by lines_, like the fields below

        log4cplus::tstring before;  // beforeMillis formatted for `second`
        log4cplus::tstring after;   // afterMillis formatted for `second`
    };
    // Takes "%D{...}" off the front of pattern when it can be formatted so.
    void TakeDate(log4cplus::tstring& pattern);
    void WriteDate(log4cplus::tostream& output, const log4cplus::spi::InternalLoggingEvent& event);

    std::unique_ptr<Date> date_;                        // none: the fields below format the date
    std::unique_ptr<log4cplus::PatternLayout> whole_;   // the pattern could not be split
    std::unique_ptr<log4cplus::PatternLayout> before_;  // the fields before the message, if any
    std::unique_ptr<log4cplus::PatternLayout> after_;   // the fields after it, if any

    // What a part of the pattern wrote for the lines of one thread at one level of one
    // logger. A part that names nothing else (its level, logger and thread fields, line
    // breaks and plain text: the shipped " %-5p [%T] %c: " and "%n") writes the same text
    // for all of them, so it is formatted once for each and copied after that.
    struct Written {
        log4cplus::LogLevel level = log4cplus::NOT_SET_LOG_LEVEL;
        log4cplus::tstring logger, thread, thread2, text;
    };
    struct PartCache {  // guarded by lines_
        std::vector<Written> written;
        std::size_t next = 0;  // the entry a new one replaces once all are taken
    };
    // Whether a part names only fields that PartCache may keep.
    static bool OnlyThreadFields(const log4cplus::tstring& part);
    static void WritePart(log4cplus::tostream& output, log4cplus::PatternLayout& layout, PartCache* cache,
                          const log4cplus::spi::InternalLoggingEvent& event);
    std::unique_ptr<PartCache> beforeCache_;  // none: before_ formats every line
    std::unique_ptr<PartCache> afterCache_;
    // A leaf: one lock a line for what the date and the parts keep (the appender's lines
    // are one at a time already; this keeps the layout right on its own).
    std::mutex lines_;
};

}  // namespace host
}  // namespace velmora
