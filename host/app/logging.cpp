#include "velmora_host/logging.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>

#include <log4cplus/configurator.h>
#include <log4cplus/consoleappender.h>
#include <log4cplus/layout.h>

#include "hostapi/host_log.h"
#include "velmora_host/install_layout.h"
#include "velmora_host/file_appender.h"
#include "velmora_host/session.h"

namespace velmora {
namespace host {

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

bool ConfigureLogging(int level, bool consoleLevel, std::string* error) {
    GetLogger();  // initialises log4cplus once for the process
    const std::string path = DataFolder() + "/velmora-host.properties";
    log4cplus::Logger root = log4cplus::Logger::getRoot();
    bool configured = false;
    if (std::ifstream(path).good()) {
        RegisterHostAppenders();
        log4cplus::PropertyConfigurator::doConfigure(LOG4CPLUS_C_STR_TO_TSTRING(path));
        configured = !root.getAllAppenders().empty();
        // The file's buffered lines and the asynchronous queue are written out at exit.
        static const bool flushAtExit = std::atexit(ShutdownLogging) == 0;
        (void)flushAtExit;
    }
    if (!configured) {
        // Lines must still reach the person running the host.
        log4cplus::SharedAppenderPtr console(new log4cplus::ConsoleAppender(true, true));
        console->setName(LOG4CPLUS_TEXT("console"));
        console->setLayout(std::unique_ptr<log4cplus::Layout>(
            new log4cplus::PatternLayout(LOG4CPLUS_TEXT("%-5p %c: %m%n"))));
        console->setThreshold(consoleLevel ? level : std::max(level, kLogInfo));
        root.addAppender(console);
        if (error != nullptr) {
            *error = "cannot read the logging configuration " + path + "; logging to the console only";
        }
    }
    root.setLogLevel(level);
    if (consoleLevel) {
        if (log4cplus::SharedAppenderPtr console = root.getAppender(LOG4CPLUS_TEXT("console"))) {
            console->setThreshold(level);
        }
    }
    return configured;
}

log4cplus::Logger ProgramLogger() { return log4cplus::Logger::getInstance(LOG4CPLUS_TEXT("velmora-host")); }

}  // namespace host
}  // namespace velmora
