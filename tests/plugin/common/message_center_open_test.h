// Base of in-process tests of the model (velmora_static): the host's message center is
// reported open, so every placement goes to the message center, the store can be read
// directly and no pop-up is made. Log lines from DEBUG up are recorded; the clock is manual.
#pragma once

#include <gtest/gtest.h>

#include "hostlog_control.h"
#include "hostsim/clock.h"
#include "hostsim/ui_thread.h"
#include "velmoramgrui/message_center_ui_status_mgr.h"

namespace velmora_test {

class MessageCenterOpenTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostsim::Clock::Get().SetManual(true);
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
        hostlog::InstallRecorder();
        Velmora::MessageCenterUIStatusMgr::GetInstance().OnMsgCenterStatusChange(true);
        hostsim::WaitUiIdle();
        hostlog::ClearRecords();
    }
    void TearDown() override {
        hostsim::WaitUiIdle();
        hostlog::RemoveRecorder();
    }
};

}  // namespace velmora_test
