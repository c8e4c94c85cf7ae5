// The one log statement of the plug-in. A line is the message pieces, then "(", the
// qualified name of the logging function, then ")", written to the host's logger. The
// level is tested before anything is built, and no exception ever leaves a statement.
//
//   VELMORA_LOG(WARN, "[Velmora] Sending message" << envelopeText);
//
// Levels: DEBUG, INFO, WARN, ERROR. Narrow texts are appended byte for byte (UTF-8 passes
// through unchanged); booleans and numbers as the stream formats them by default. Every
// text that came from the phone (or goes to it) is streamed as LogSafe{text}
// (velmora_log_mask.h), so no verification code reaches a line in the clear.
#pragma once

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>

#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "hostapi/host_log.h"
#include "velmoraplugin/velmora_log_mask.h"

namespace Velmora {
namespace logging {

// The compilers' spellings of an anonymous namespace inside a signature.
constexpr std::string_view kAnonymousNamespaces[] = {"{anonymous}", "(anonymous namespace)"};
// The plug-in's own namespace, where every free function of the plug-in lives.
constexpr std::string_view kPluginNamespace = "Velmora";

// The qualified function name inside a compiler signature, worked out at compile time:
// "bool Velmora::VelmoraPlugin::Init(InitContext*)" gives "Velmora::VelmoraPlugin::Init".
// A free function logs under its own name, as "int HandoffNewMsgCallBack(const char*, int)"
// gives "HandoffNewMsgCallBack": the plug-in's namespace (and an anonymous one inside it)
// is left out when nothing but the function's name follows, so "void
// Velmora::OnTimerCallBackEx(UINT, ...)" gives "OnTimerCallBackEx". A lambda logs under the
// function that encloses it.
constexpr std::string_view QualifiedName(std::string_view signature) {
    int depth = 0;
    std::size_t open = std::string_view::npos;
    for (std::size_t i = 0; i < signature.size(); ++i) {
        const char c = signature[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == '(' && depth == 0) {
            // "operator()" is a name, not the parameter list.
            if (i >= 8 && signature.substr(i - 8, 8) == "operator" && i + 1 < signature.size() &&
                signature[i + 1] == ')') {
                ++i;
                continue;
            }
            // Nor is an anonymous namespace as clang spells it.
            if (signature.substr(i, kAnonymousNamespaces[1].size()) == kAnonymousNamespaces[1]) {
                i += kAnonymousNamespaces[1].size() - 1;
                continue;
            }
            open = i;
            break;
        }
    }
    if (open == std::string_view::npos) {
        return signature;
    }
    std::size_t start = 0;
    depth = 0;
    for (std::size_t i = 0; i < open; ++i) {
        const char c = signature[i];
        if (c == '<') {
            ++depth;
        } else if (c == '>') {
            --depth;
        } else if (c == '(' && signature.substr(i, kAnonymousNamespaces[1].size()) == kAnonymousNamespaces[1]) {
            i += kAnonymousNamespaces[1].size() - 1;  // its blank is no separator
        } else if (c == ' ' && depth == 0) {
            start = i + 1;
        }
    }
    // A return type ending in a pointer or reference ("char* f()") leaves that mark.
    while (start < open && (signature[start] == '*' || signature[start] == '&')) {
        ++start;
    }
    std::string_view name = signature.substr(start, open - start);
    // A free function of the plug-in: its namespaces go.
    std::string_view rest = name;
    if (rest.substr(0, kPluginNamespace.size()) == kPluginNamespace &&
        rest.substr(kPluginNamespace.size(), 2) == "::") {
        rest.remove_prefix(kPluginNamespace.size() + 2);
        for (const std::string_view anonymous : kAnonymousNamespaces) {
            if (rest.substr(0, anonymous.size()) == anonymous && rest.substr(anonymous.size(), 2) == "::") {
                rest.remove_prefix(anonymous.size() + 2);
            }
        }
        if (rest.find("::") == std::string_view::npos) {
            return rest;
        }
    }
    return name;
}

// A line's pieces collect in a string that the host's logger reads in place: a whole
// phone message in a line then costs one copy fewer than log4cplus's own string stream,
// whose text is copied out before it is logged, and, once a line of that length was
// written, no allocation.
class LineBuffer : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            text.push_back(traits_type::to_char_type(c));
        }
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize n) override {
        text.append(data, static_cast<std::size_t>(n));
        return n;
    }
};

// The event a line is logged as. Its message is the line's own text, swapped in for the
// appenders and back out after them: log4cplus's own event would copy it (a whole phone
// message, twice per message).
class LineEvent : public log4cplus::spi::InternalLoggingEvent {
public:
    void SwapMessage(std::string& text) { message.swap(text); }
};

struct Line {
    LineBuffer buffer;
    std::ostream stream{&buffer};
    LineEvent event;
};

// Hands the line's text to the logger's appenders as log4cplus's forced log does, without
// copying it; the text is the line's again afterwards, even when an appender throws.
void Emit(const log4cplus::Logger& logger, log4cplus::LogLevel level, Line& line, const char* file, int lineNumber,
          const char* function);

// One statement's line, empty and formatting as a new stream, taken from a pool for the
// statement and given back (emptied) at its end, so each statement has its own line even
// when a piece logs while it is streamed. The pool belongs to the module: nothing of it
// stays with a thread, so the module unloads cleanly. Any thread; never throws.
class LineLease {
public:
    LineLease() noexcept;
    ~LineLease();
    LineLease(const LineLease&) = delete;
    LineLease& operator=(const LineLease&) = delete;

    // Null when no memory was to be had for a line; the statement then writes nothing.
    Line* get() const { return line_; }

private:
    Line* line_;
};

}  // namespace logging
}  // namespace Velmora

#define VELMORA_LOG(level, pieces)                                                                     \
    do {                                                                                               \
        try {                                                                                          \
            log4cplus::Logger velmoraLogger_ = GetLogger();                                            \
            if (velmoraLogger_.isEnabledFor(log4cplus::level##_LOG_LEVEL)) {                           \
                static constexpr std::string_view velmoraFunction_ =                                   \
                    ::Velmora::logging::QualifiedName(__PRETTY_FUNCTION__);                            \
                const ::Velmora::logging::LineLease velmoraLease_;                                     \
                if (::Velmora::logging::Line* velmoraLine_ = velmoraLease_.get()) {                    \
                    velmoraLine_->stream << pieces << '(' << velmoraFunction_ << ')';                  \
                    ::Velmora::logging::Emit(velmoraLogger_, log4cplus::level##_LOG_LEVEL,             \
                                             *velmoraLine_, __FILE__, __LINE__, __PRETTY_FUNCTION__);  \
                }                                                                                      \
            }                                                                                          \
        } catch (...) {                                                                                \
        }                                                                                              \
    } while (0)
