// The host's logger, handed out by the host's log4cplus build. The host configures its
// appenders and threshold; the plug-in only logs to it.
#pragma once

#include <log4cplus/logger.h>

#define HOSTLOG_API __attribute__((visibility("default")))

HOSTLOG_API log4cplus::Logger GetLogger();
