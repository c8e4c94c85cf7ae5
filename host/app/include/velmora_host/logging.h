// The host program's logging: log4cplus configured from the properties file it ships
// (velmora-host.properties beside the program), and the program's own logger.
#pragma once

#include <string>

#include <log4cplus/logger.h>

namespace velmora {
namespace host {

// The level named by "DEBUG", "INFO", "WARN" or "ERROR" (any case); false for another text.
bool ParseLogLevel(const std::string& name, int* level);

// Reads the properties file beside the program (a console and a file appender) and sets
// every logger's threshold to `level`. When `consoleLevel` is true the console shows that
// level too; otherwise it keeps the file's own threshold. A missing or unreadable file
// leaves a console appender on standard error and answers false with the reason.
bool ConfigureLogging(int level, bool consoleLevel, std::string* error);

// The host program's own lines ("velmora-host"): phones coming and going, pop-ups, refusals.
log4cplus::Logger ProgramLogger();

}  // namespace host
}  // namespace velmora
