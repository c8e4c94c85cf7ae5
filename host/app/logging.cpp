#include "velmora_host/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include <log4cplus/configurator.h>
#include <log4cplus/layout.h>
#include <log4cplus/spi/factory.h>
#include <log4cplus/spi/loggingevent.h>

#include "hostapi/host_log.h"
#include "hostcommon/peer_text.h"
#include "velmora_host/install_layout.h"
#include "velmora_host/file_appender.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {

namespace {

// The plug-in's lines come through the SDK's logger.
const log4cplus::tstring kPluginLogger = LOG4CPLUS_TEXT("host");
// ConfigureLogging finds the console by this name, so a properties file must use it for its root
// appender if the console level is to take effect.
const log4cplus::tstring kConsoleName = LOG4CPLUS_TEXT("console");

void RegisterConsoleAppender() {
    static const bool registered = [] {
        log4cplus::spi::getAppenderFactoryRegistry().put(std::unique_ptr<log4cplus::spi::AppenderFactory>(
            new log4cplus::spi::FactoryTempl<ConsoleAppender, log4cplus::spi::AppenderFactory>(
                LOG4CPLUS_TEXT("velmora::ConsoleAppender"))));
        return true;
    }();
    (void)registered;
}

// Takes the appenders that write files (those with a File property) out of the
// configuration: their definitions, so that none is made and no file opened, and their
// names from every logger's list.
void DropFileAppenders(log4cplus::helpers::Properties* properties) {
    const log4cplus::tstring prefix = LOG4CPLUS_TEXT("log4cplus.appender.");
    const log4cplus::tstring fileKey = LOG4CPLUS_TEXT(".File");
    std::vector<log4cplus::tstring> files;
    for (const log4cplus::tstring& key : properties->propertyNames()) {
        if (key.rfind(prefix, 0) == 0 && key.size() > prefix.size() + fileKey.size() &&
            key.compare(key.size() - fileKey.size(), fileKey.size(), fileKey) == 0) {
            files.push_back(key.substr(prefix.size(), key.size() - prefix.size() - fileKey.size()));
        }
    }
    for (const log4cplus::tstring& key : properties->propertyNames()) {
        for (const log4cplus::tstring& name : files) {
            if (key == prefix + name || key.rfind(prefix + name + LOG4CPLUS_TEXT("."), 0) == 0) {
                properties->removeProperty(key);
            }
        }
    }
    for (const log4cplus::tstring& key : properties->propertyNames()) {
        if (key != LOG4CPLUS_TEXT("log4cplus.rootLogger") && key.rfind(LOG4CPLUS_TEXT("log4cplus.logger."), 0) != 0) {
            continue;
        }
        log4cplus::tistringstream list(properties->getProperty(key));
        log4cplus::tstring kept;
        bool first = true;  // the level
        for (log4cplus::tstring item; std::getline(list, item, LOG4CPLUS_TEXT(','));) {
            const auto begin = item.find_first_not_of(LOG4CPLUS_TEXT(" \t"));
            const auto end = item.find_last_not_of(LOG4CPLUS_TEXT(" \t"));
            const log4cplus::tstring name = begin == log4cplus::tstring::npos ? log4cplus::tstring()
                                                                              : item.substr(begin, end - begin + 1);
            if (first || std::find(files.begin(), files.end(), name) == files.end()) {
                kept += (first ? LOG4CPLUS_TEXT("") : LOG4CPLUS_TEXT(", ")) + name;
            }
            first = false;
        }
        properties->setProperty(key, kept);
    }
}

}  // namespace

// Ignores case. On an unknown or empty name it returns false and leaves *level untouched, so
// callers keep their default.
bool ParseLogLevel(const std::string& name, int* level) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    if (upper == "DEBUG") {
        *level = kLogDebug;
    } else if (upper == "INFO") {
        *level = kLogInfo;
    } else if (upper == "WARN") {
        *level = kLogWarn;
    } else if (upper == "ERROR") {
        *level = kLogError;
    } else {
        return false;
    }
    return true;
}

// The limit counts bytes of text, and the added note comes on top of it. Zero means no limit. With
// "naïve" (6 bytes) and limit 3, text[3] is the second byte of "ï", so keep drops to 2 and the
// result is "na [... 4 more bytes]".
std::string CutForConsole(const std::string& text, std::size_t limit) {
    if (limit == 0 || text.size() <= limit) {
        return text;
    }
    std::size_t keep = limit;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) {
        --keep;  // text[keep] continues a character: cut before that character
    }
    return text.substr(0, keep) + " [... " + std::to_string(text.size() - keep) + " more bytes]";
}

ConsoleAppender::ConsoleAppender() : log4cplus::ConsoleAppender(true, true), pluginThreshold_(kLogError) {}

// A missing or unknown PluginThreshold leaves the plug-in at ERROR.
ConsoleAppender::ConsoleAppender(const log4cplus::helpers::Properties& properties)
    : log4cplus::ConsoleAppender(properties), pluginThreshold_(kLogError) {
    int level = 0;
    if (ParseLogLevel(LOG4CPLUS_TSTRING_TO_STRING(properties.getProperty(LOG4CPLUS_TEXT("PluginThreshold"))), &level)) {
        pluginThreshold_ = level;
    }
    unsigned long bytes = 0;
    if (properties.getULong(bytes, LOG4CPLUS_TEXT("MaxMessageLength"))) {
        maxMessageLength_ = static_cast<std::size_t>(bytes);
    }
}

void ConsoleAppender::append(const log4cplus::spi::InternalLoggingEvent& event) {
    if (event.getLoggerName() == kPluginLogger && event.getLogLevel() < pluginThreshold_) {
        return;
    }
    const log4cplus::tstring& message = event.getMessage();
    // A message is one line: a line break in it (a peer's, past every door) is escaped.
    const bool breaks = hostcommon::HasLineBreak(LOG4CPLUS_TSTRING_TO_STRING(message));
    if (!breaks && (maxMessageLength_ == 0 || message.size() <= maxMessageLength_)) {
        log4cplus::ConsoleAppender::append(event);
        return;
    }
    const std::string oneLine = hostcommon::EscapeLineBreaks(LOG4CPLUS_TSTRING_TO_STRING(message));
    const log4cplus::spi::InternalLoggingEvent cut(
        event.getLoggerName(), event.getLogLevel(), event.getNDC(), event.getMDCCopy(),
        LOG4CPLUS_STRING_TO_TSTRING(CutForConsole(oneLine, maxMessageLength_)),
        event.getThread(), event.getThread2(), event.getTimestamp(), event.getFile(), event.getLine(),
        event.getFunction());
    log4cplus::ConsoleAppender::append(cut);
}

// An XDG_CONFIG_HOME that is not absolute is ignored in favour of HOME. An absolute one wins
// outright: if it lacks the file, HOME is not tried. The last path is returned without checking
// that it exists.
std::string PropertiesPath() {
    std::string config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        config = std::string(home) + "/.config";
    }
    if (!config.empty()) {
        const std::string own = config + "/velmora/velmora-host.properties";
        if (IsFile(own)) {
            return own;
        }
    }
    return DataFolder() + "/velmora-host.properties";
}

bool ConfigureLogging(int level, int consoleLevel, std::string* error) {
    return ConfigureLogging(level, consoleLevel, true, error);
}

bool ConfigureLogging(int level, int consoleLevel, bool files, std::string* error) {
    GetLogger();  // initialises log4cplus once for the process
    RegisterConsoleAppender();
    const std::string path = PropertiesPath();
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    bool configured = false;
    if (std::ifstream(path).good()) {
        RegisterHostAppenders();
        log4cplus::helpers::Properties properties(LOG4CPLUS_C_STR_TO_TSTRING(path));
        if (!files) {
            DropFileAppenders(&properties);
        }
        log4cplus::PropertyConfigurator(properties).configure();
        configured = !root.getAllAppenders().empty();
        // The file's buffered lines and the asynchronous queue are written out at exit.
        static const bool flushAtExit = std::atexit(ShutdownLogging) == 0;
        (void)flushAtExit;
    }
    if (!configured) {
        // Lines must still reach the person running the host.
        log4cplus::SharedAppenderPtr console(new ConsoleAppender());
        console->setName(kConsoleName);
        console->setLayout(
            std::unique_ptr<log4cplus::Layout>(new log4cplus::PatternLayout(LOG4CPLUS_TEXT("%-5p %c: %m%n"))));
        console->setThreshold(kLogInfo);
        root.addAppender(console);
        if (error != nullptr) {
            *error = "cannot read the logging configuration " + path + "; logging to the console only";
        }
    }
    root.setLogLevel(level);
    if (consoleLevel >= 0) {
        if (log4cplus::SharedAppenderPtr appender = root.getAppender(kConsoleName)) {
            appender->setThreshold(std::min(consoleLevel, static_cast<int>(kLogInfo)));
            if (auto* console = dynamic_cast<ConsoleAppender*>(appender.get())) {
                console->SetPluginThreshold(consoleLevel);
            }
        }
    }
    return configured;
}

// Its name differs from the plug-in's logger, so the plug-in threshold does not touch these lines.
log4cplus::Logger ProgramLogger() { return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("velmora-host")); }

}  // namespace host
}  // namespace velmora
