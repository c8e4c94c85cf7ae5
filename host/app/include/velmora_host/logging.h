// The host program's logging: log4cplus configured from the properties file it ships
// (velmora-host.properties in its data folder), and the program's own logger.
#pragma once

#include <cstddef>
#include <string>

#include <log4cplus/consoleappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/logger.h>

namespace velmora {
namespace host {

// The level named by "DEBUG", "INFO", "WARN" or "ERROR" (any case); false for another text.
bool ParseLogLevel(const std::string& name, int* level);

// The console of a person watching the host: the host's own lines ("velmora-host": phones,
// pop-ups, refusals) from the appender's Threshold up, the plug-in's lines (logger "host")
// only from PluginThreshold up (default ERROR), and a message longer than MaxMessageLength
// bytes (default 300; 0 keeps every message whole) cut with a mark of how much was left out.
// In the properties file: log4cplus.appender.console=velmora::ConsoleAppender.
class ConsoleAppender : public log4cplus::ConsoleAppender {
public:
    static constexpr std::size_t kDefaultMaxMessageLength = 300;

    ConsoleAppender();  // standard error, flushed after each line
    explicit ConsoleAppender(const log4cplus::helpers::Properties& properties);

    void SetPluginThreshold(int level) { pluginThreshold_ = level; }
    int PluginThreshold() const { return pluginThreshold_; }
    void SetMaxMessageLength(std::size_t bytes) { maxMessageLength_ = bytes; }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override;

private:
    int pluginThreshold_;
    std::size_t maxMessageLength_ = kDefaultMaxMessageLength;
};

// text cut to at most `limit` bytes (never inside a UTF-8 character) with a mark of how
// many bytes were left out; text itself when it fits or limit is 0.
std::string CutForConsole(const std::string& text, std::size_t limit);

// Reads the properties file (the user's own, else the shipped one; see PropertiesPath) and
// sets every logger's threshold to `level`: lines below it are not logged at all, in the
// file or anywhere. consoleLevel >= 0 sets the console's level for the plug-in's lines
// (the host's own lines show from INFO, or from consoleLevel when that is lower); -1 keeps
// the properties file's. The console never shows a line below `level`. A missing or
// unreadable file leaves a console on standard error and answers false with the reason.
bool ConfigureLogging(int level, int consoleLevel, std::string* error);
// The same; without `files` the configuration's file appenders (those with a File
// property) are left out: the console only.
bool ConfigureLogging(int level, int consoleLevel, bool files, std::string* error);

// The properties file the host reads: $XDG_CONFIG_HOME/velmora/velmora-host.properties
// (~/.config when XDG_CONFIG_HOME is not set) when it exists, else the one in the data folder.
std::string PropertiesPath();

// The host program's own lines ("velmora-host"): phones coming and going, pop-ups, refusals.
log4cplus::Logger ProgramLogger();

}  // namespace host
}  // namespace velmora
