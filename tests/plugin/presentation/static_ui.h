// A small in-process host for unit tests that link the plug-in statically: the manual
// clock, the UI thread, the repository's layouts and a log recorder, plus helpers to build
// records and look at the desktop. The presentation manager is called directly, so a test
// can order steps against a UI thread it holds.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/duilib.h"
#include "hostapi/util.h"
#include "hostlog_control.h"
#include "hostsim/clock.h"
#include "hostsim/desktop.h"
#include "hostsim/ui_thread.h"
#include "ui_gate.h"
#include "velmoramgr/notification.h"
#include "velmoramgrui/velmora_ui_mgr.h"

namespace velmora_test {

inline Velmora::Notification Record(const std::string& key, const std::string& title = "Title",
                                    const std::string& text = "Text",
                                    Velmora::NotificationType type = Velmora::TYPE_NORMAL) {
    Velmora::Notification n(key);
    n.packageName_ = "com.example.mail";
    n.deviceName_ = "Phone-1";
    n.nodeId_ = "node-1";
    n.headerAppname_ = "Mail";
    n.contentTitle_ = title;
    n.contentText_ = text;
    n.type_ = type;
    return n;
}

// Pop-up windows on the desktop, bottom of the z-order first.
inline std::vector<hostsim::desktop::WindowInfo> PopupWindows(bool visibleOnly = true) {
    std::vector<hostsim::desktop::WindowInfo> out;
    for (const auto& w : hostsim::desktop::Windows()) {
        if (w.className.rfind(L"Notification", 0) == 0 && (w.visible || !visibleOnly)) {
            out.push_back(w);
        }
    }
    return out;
}

class StaticUiTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::Clock::Get().SetManual(true);
        DuiLib::CResourceManager::GetInstance()->SetResourcePath(DE::UTF8ToUnicode(VELMORA_RES_DIR "/../host/duilib"));
        hostlog::InstallRecorder();
        hostsim::StartUiThread();
    }
    void TearDown() override {
        // This test program is the module: nothing of it may outlive the test.
        Velmora::VelmoraUIMgr::GetInstance().DestroyAllDesktopDlgs();
        hostsim::WaitUiIdle();
    }
    Velmora::VelmoraUIMgr& Mgr() { return Velmora::VelmoraUIMgr::GetInstance(); }
    // Places a record as the phone-link thread would, then lets the UI thread catch up.
    void Place(Velmora::Notification record) {
        Mgr().HandleNewNotification(record);
        hostsim::WaitUiIdle();
    }
    static std::size_t Count(const std::string& text) { return hostlog::FindContaining(text).size(); }
};

}  // namespace velmora_test
