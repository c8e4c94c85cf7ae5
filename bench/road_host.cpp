#include "road_host.h"

#include <log4cplus/fileappender.h>
#include <log4cplus/helpers/property.h>
#include <log4cplus/layout.h>
#include <log4cplus/spi/factory.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "farlink_control.h"
#include "hostlog_testing.h"
#include "hostsim/ui_thread.h"
#include "parsers.h"
#include "targets.h"
#include "velmora_host/file_appender.h"
#include "velmora_host/session.h"

namespace velmora_bench {

namespace {
std::unique_ptr<RoadHost>& Holder() {
    static std::unique_ptr<RoadHost> host;
    return host;
}
}  // namespace

struct RoadHost::Impl {
    std::string folder;
    std::string previousDir;
    std::unique_ptr<velmora::host::Session> session;
    log4cplus::SharedAppenderPtr appender;
    HandoffMsgCallBack callback = nullptr;  // the plug-in's, as Handoff_Register kept it
};

RoadHost& RoadHost::Get() {
    std::unique_ptr<RoadHost>& host = Holder();
    if (!host) {
        host.reset(new RoadHost);
    }
    return *host;
}

void CloseRoadHost() { Holder().reset(); }

RoadHost::RoadHost() : impl_(std::make_unique<Impl>()) {
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) != nullptr) {
        impl_->previousDir = cwd;
    }
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/velmora-bench-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr || chdir(pattern.c_str()) != 0) {
        std::perror("velmora-bench: scratch folder");
        std::abort();
    }
    impl_->folder = pattern;

    velmora::host::SessionOptions options;
    options.resourcePath = velmora::host::Widen(std::string(VELMORA_RES_DIR) + "/../host/duilib");
    options.manualClock = true;
    options.logThreshold = velmora::host::kLogWarn;
    impl_->session = std::make_unique<velmora::host::Session>(options);
    // Lines go to a file as a host writes them, not into the tests' in-memory record.
    hostlog::RemoveRecorder();
    hostlog::ClearRecords();
    SetLogging(Logging::kShipped);
    impl_->callback = farlink::MessageCallback();
    if (impl_->callback == nullptr) {
        std::fprintf(stderr, "velmora-bench: the plug-in registered no message callback\n");
        std::abort();
    }
}

RoadHost::~RoadHost() {
    impl_->session.reset();
    GetLogger().removeAppender(impl_->appender);
    impl_->appender->close();
    if (!impl_->previousDir.empty() && chdir(impl_->previousDir.c_str()) != 0) {
        std::perror("velmora-bench: back to the start folder");
    }
    // The scratch folder holds the log files (rolled over ones too) and the debug file.
    std::error_code ignored;
    std::filesystem::remove_all(impl_->folder, ignored);
}

void RoadHost::SetLogging(Logging logging) {
    if (impl_->appender) {
        GetLogger().removeAppender(impl_->appender);
        impl_->appender->close();
    }
    if (logging == Logging::kShipped) {
        // The shipped file appender, as velmora-host configures it, into the scratch folder.
        velmora::host::RegisterHostAppenders();
        const log4cplus::helpers::Properties shipped(LOG4CPLUS_TEXT(VELMORA_HOST_PROPERTIES));
        log4cplus::helpers::Properties file = shipped.getPropertySubset(LOG4CPLUS_TEXT("log4cplus.appender.file."));
        const log4cplus::tstring type = shipped.getProperty(LOG4CPLUS_TEXT("log4cplus.appender.file"));
        const log4cplus::tstring path = LOG4CPLUS_TEXT(impl_->folder + "/velmora-host.log");
        file.setProperty(file.exists(LOG4CPLUS_TEXT("Appender.File")) ? LOG4CPLUS_TEXT("Appender.File")
                                                                      : LOG4CPLUS_TEXT("File"),
                         path);
        log4cplus::spi::AppenderFactory* factory = log4cplus::spi::getAppenderFactoryRegistry().get(type);
        if (type.empty() || factory == nullptr) {
            std::fprintf(stderr, "velmora-bench: no file appender in %s\n", VELMORA_HOST_PROPERTIES);
            std::abort();
        }
        impl_->appender = factory->createObject(file);
    } else {
        log4cplus::helpers::Properties properties;
        properties.setProperty(LOG4CPLUS_TEXT("File"), LOG4CPLUS_TEXT(impl_->folder + "/host.log"));
        properties.setProperty(LOG4CPLUS_TEXT("Append"), LOG4CPLUS_TEXT("true"));
        properties.setProperty(LOG4CPLUS_TEXT("ImmediateFlush"), LOG4CPLUS_TEXT("true"));
        impl_->appender = new log4cplus::FileAppender(properties);
        impl_->appender->setLayout(std::make_unique<log4cplus::PatternLayout>(
            LOG4CPLUS_TEXT("%D{%Y-%m-%d %H:%M:%S.%q} %-5p [%T] %c: %m%n")));
    }
    impl_->appender->setName(LOG4CPLUS_TEXT("bench-file"));
    GetLogger().addAppender(impl_->appender);
}

RoadHost::Sample RoadHost::Road(const std::string& message) {
    // The UI thread waits at a gate while the road runs; what the road dispatches to it
    // queues behind the gate and runs once the callback has returned.
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool open = false;
    std::chrono::steady_clock::time_point letGo;
    hostsim::PostToUi([&] {
        std::unique_lock<std::mutex> lock(mutex);
        held = true;
        changed.notify_all();
        // Bounded, so that a road that waited for the UI thread would show as a slow
        // sample instead of hanging the run.
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return open; });
        letGo = std::chrono::steady_clock::now();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    Sample sample;
    sample.road = TimeOf([&] { impl_->callback(message.data(), static_cast<int>(message.size())); });
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    changed.notify_all();
    hostsim::WaitUiIdle();
    // Read after the wait: the UI thread wrote it before running the queued work.
    sample.ui = std::chrono::duration<double>(std::chrono::steady_clock::now() - letGo).count();
    return sample;
}

double RoadHost::Floor(const std::string& message) {
    return TimeOf([&] { benchmark::DoNotOptimize(NlohmannDom(message)); });
}

void RoadHost::Deliver(const std::string& message) {
    impl_->callback(message.data(), static_cast<int>(message.size()));
}

void RoadHost::Settle() { hostsim::WaitUiIdle(); }

const std::string& RoadHost::Folder() const { return impl_->folder; }

}  // namespace velmora_bench
