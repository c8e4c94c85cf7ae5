// The plug-in as a host meets it: loading registers its table with the plug-in manager,
// the table makes plug-in objects, Init links up with the phone-link SDK, the SDK's
// messages and log lines arrive, and unloading unregisters and leaves no thread behind.
#include <unistd.h>

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "farlink_control.h"
#include "hostapi/win32.h"
#include "hostlog_control.h"
#include "winapi_control.h"
#include "pluginsmanager_control.h"

namespace {

using namespace std::chrono_literals;
using farlink::Function;

// Comes from the build as a macro. The path below is made from this string, so it must stay above
// it: globals of one source file are initialised from top to bottom.
const std::string kBin = VELMORA_BIN_DIR;
const std::wstring kVelmoraPath = std::wstring(kBin.begin(), kBin.end()) + L"/Velmora.dll";
const char* const kPluginName = "TarnMessageCenter.Velmora";

// Widens byte by byte, which is right for ASCII paths but would break a folder name with
// multi-byte characters.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The host program's path inside a folder of bin.
void SetProgramFolder(const std::string& folder) { hostsim::SetHostProgramPath(Wide(folder + "/velmora-host")); }

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        hostlog::InstallRecorder();
        // The lifecycle lines are written at DEBUG and would be missed at a higher level. Setting
        // it here also undoes the ERROR level that one of the tests chooses.
        hostlog::SetThreshold(log4cplus::DEBUG_LOG_LEVEL);
        farlink::Reset();
        pluginsmanager::Reset();
        // The module looks for a plug-in manager that is not loaded yet in the folder of the host
        // program, so this decides which manager a test gets. Tests that want another one call it
        // again before loading.
        SetProgramFolder(kBin);
    }
    void TearDown() override {
        // The module goes before the manager, so its unregistering still finds the manager loaded.
        // A null handle means that the test never loaded it or has already unloaded it.
        if (velmora_ != nullptr) {
            FreeLibrary(velmora_);
        }
        if (manager_ != nullptr) {
            FreeLibrary(manager_);
        }
        hostsim::SetHostProgramPath(L"");
    }

    // The host's usual order: the plug-in manager first, then the module.
    void LoadWithManager() {
        manager_ = LoadLibraryW(L"TarnPluginsManager.dll");
        // An ASSERT leaves this helper alone, not the test that called it; tests check what they
        // need next for themselves.
        ASSERT_NE(manager_, nullptr);
        velmora_ = LoadLibraryW(kVelmoraPath.c_str());
        ASSERT_NE(velmora_, nullptr);
    }
    std::shared_ptr<TarnPlugin> CreatePlugin() {
        // Goes by name through the table that the module registered, so it works only while the
        // module is loaded. The object's code lives in that module, so the pointer has to be gone
        // before the unload; a local of a test body is, as TearDown runs later.
        std::shared_ptr<TarnPlugin> plugin = pluginsmanager::CreatePlugin(kPluginName);
        EXPECT_NE(plugin, nullptr);
        return plugin;
    }
    // Loads, creates a plug-in and runs Init; the plug-in object is released again.
    void LoadAndInit() {
        LoadWithManager();
        // Ends with this method, so a test can call Unload afterwards without still holding an
        // object whose code is about to go.
        std::shared_ptr<TarnPlugin> plugin = CreatePlugin();
        ASSERT_NE(plugin, nullptr);
        EXPECT_TRUE(plugin->Init(nullptr));
    }
    void Unload() {
        // The handle is cleared after the release so that TearDown does not free the module a
        // second time.
        ASSERT_EQ(FreeLibrary(velmora_), TRUE);
        velmora_ = nullptr;
    }

    // Gives the recorded texts in order and without their levels. Tests compare the whole list, so
    // an unexpected extra line fails them as well.
    static std::vector<std::string> Messages() {
        std::vector<std::string> messages;
        for (const hostlog::LogRecord& record : hostlog::Records()) {
            messages.push_back(record.message);
        }
        return messages;
    }
    static std::size_t Count(log4cplus::LogLevel level, const std::string& message) {
        return hostlog::CountLines(level, message);
    }

    HMODULE manager_ = nullptr;
    HMODULE velmora_ = nullptr;
};

// ---- loading and registration -------------------------------------------------------------

TEST_F(ShellTest, AManagerAlreadyLoadedIsUsedAndItsCountLeftAlone) {
    LoadWithManager();
    // The one reference is the test's own. Whatever the module took while registering has been
    // given back, and the same holds after the unload below.
    EXPECT_EQ(hostsim::ModuleRefCount(manager_), 1);
    EXPECT_EQ(pluginsmanager::RegisterCalls(), 1);
    ASSERT_EQ(pluginsmanager::RegisteredTables().size(), 1u);

    Unload();
    EXPECT_EQ(hostsim::ModuleRefCount(manager_), 1);
    EXPECT_EQ(pluginsmanager::UnRegisterCalls(), 1);
    EXPECT_TRUE(pluginsmanager::RegisteredTables().empty());
    // The module itself logs nothing while it registers and unregisters.
    EXPECT_TRUE(hostlog::Records().empty());
}

TEST_F(ShellTest, AManagerNotLoadedIsLoadedFromTheProgramFolderAndReleased) {
    velmora_ = LoadLibraryW(kVelmoraPath.c_str());
    ASSERT_NE(velmora_, nullptr);
    // Registered, and the manager released again before the load returned.
    EXPECT_EQ(pluginsmanager::RegisteredTables().size(), 1u);
    EXPECT_EQ(GetModuleHandleW(L"TarnPluginsManager.dll"), nullptr);

    // The manager is no longer loaded at this point, so the module has to load it again to
    // unregister and then let it go. The unregister count and the null handle below show both
    // halves.
    Unload();
    EXPECT_EQ(pluginsmanager::UnRegisterCalls(), 1);
    EXPECT_TRUE(pluginsmanager::RegisteredTables().empty());
    EXPECT_EQ(GetModuleHandleW(L"TarnPluginsManager.dll"), nullptr);
}

TEST_F(ShellTest, NoManagerInTheProgramFolderFailsTheLoad) {
    // An array and not a pointer to a literal, because mkdtemp writes the generated name over the
    // six X characters.
    char empty[] = "/tmp/velmora-empty-XXXXXX";
    ASSERT_NE(mkdtemp(empty), nullptr);
    // A program path longer than the 260-character buffer would come back cut; its folder
    // is not the program's (cut here, it would even name bin, which holds a manager).
    const std::string tooLong = kBin + "/" + std::string(300, 'x');
    for (const std::string& folder : {std::string(empty), tooLong}) {
        SCOPED_TRACE(folder);
        SetProgramFolder(folder);
        EXPECT_EQ(LoadLibraryW(kVelmoraPath.c_str()), nullptr);
        // A failed load must leave no module behind, and the count of 0 shows that no manager was
        // reached by way of a wrong folder.
        EXPECT_EQ(GetModuleHandleW(L"Velmora.dll"), nullptr);
        EXPECT_EQ(pluginsmanager::RegisterCalls(), 0);
    }
    rmdir(empty);
}

TEST_F(ShellTest, AManagerWithoutRegisterPluginFailsTheLoad) {
    // Here a manager is found and loaded but lacks the function the module needs, so the failure
    // comes one step later than with an empty folder.
    SetProgramFolder(kBin + "/variants/no-register");
    EXPECT_EQ(LoadLibraryW(kVelmoraPath.c_str()), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"Velmora.dll"), nullptr);
    // The manager had been loaded for the attempt and must be released on the failing path too.
    EXPECT_EQ(GetModuleHandleW(L"TarnPluginsManager.dll"), nullptr);
}

TEST_F(ShellTest, AManagerWithoutUnRegisterPluginStillUnloads) {
    SetProgramFolder(kBin + "/variants/no-unregister");
    velmora_ = LoadLibraryW(kVelmoraPath.c_str());
    ASSERT_NE(velmora_, nullptr);
    // Unload asserts that FreeLibrary succeeds: a missing unregister function cannot hold the
    // module back, and the manager loaded for the attempt is let go as well.
    Unload();
    EXPECT_EQ(GetModuleHandleW(L"Velmora.dll"), nullptr);
    EXPECT_EQ(GetModuleHandleW(L"TarnPluginsManager.dll"), nullptr);
    // The variant keeps its own tables: the real manager saw nothing.
    EXPECT_EQ(pluginsmanager::RegisterCalls(), 0);
}

TEST_F(ShellTest, TheTableHasOnePluginAndEndsWithTheEmptyRow) {
    LoadWithManager();
    const std::vector<PluginEntry*> tables = pluginsmanager::RegisteredTables();
    ASSERT_EQ(tables.size(), 1u);
    const PluginEntry* table = tables[0];
    EXPECT_EQ(table[0].name, kPluginName);
    EXPECT_TRUE(static_cast<bool>(table[0].creator));
    // The row with an empty name and no creator marks the end, so a reader can walk the table
    // without being given its length. Without it the walk would run past the array.
    EXPECT_EQ(table[1].name, "");
    EXPECT_FALSE(static_cast<bool>(table[1].creator));
    // What the manager lists agrees with the table: one name, with the closing row not taken for a
    // plug-in.
    EXPECT_EQ(pluginsmanager::PluginNames(), std::vector<std::string>{kPluginName});
}

TEST_F(ShellTest, OnlyTheEntryPointAndTheTwoExportsAreVisible) {
    LoadWithManager();
    // GetProcAddress returns an untyped function pointer, so each cast must repeat the real
    // signature; a wrong one would still build and fail at the call.
    auto dllMain = reinterpret_cast<BOOL (*)(HINSTANCE, DWORD, LPVOID)>(GetProcAddress(velmora_, "DllMain"));
    ASSERT_NE(dllMain, nullptr);
    // Thread attach and detach: nothing to do, and true.
    for (DWORD reason : {DLL_THREAD_ATTACH, DLL_THREAD_DETACH, DWORD{7}}) {
        EXPECT_EQ(dllMain(velmora_, reason, nullptr), TRUE);
    }
    // Still one registration, the one made by the load, and no unregistration: the three calls
    // above had no effect on the manager.
    EXPECT_EQ(pluginsmanager::RegisterCalls(), 1);
    EXPECT_EQ(pluginsmanager::UnRegisterCalls(), 0);
    auto initialize = reinterpret_cast<bool (*)(void*)>(GetProcAddress(velmora_, "InitializePluginModule"));
    auto uninitialize = reinterpret_cast<void (*)()>(GetProcAddress(velmora_, "UninitializePluginModule"));
    ASSERT_NE(initialize, nullptr);
    ASSERT_NE(uninitialize, nullptr);
    // Called by hand in a pair, so the module is given both its start and its end before TearDown
    // unloads it.
    EXPECT_TRUE(initialize(velmora_));
    uninitialize();
    // A null answer means that the name is not exported, so helper functions and SDK callbacks
    // stay private to the module.
    EXPECT_EQ(GetProcAddress(velmora_, "RegisterWithHost"), nullptr);
    EXPECT_EQ(GetProcAddress(velmora_, "HandoffNewMsgCallBack"), nullptr);
}

// ---- plug-in objects ----------------------------------------------------------------------

TEST_F(ShellTest, EachCreatorCallMakesANewObjectThatItsLastOwnerDestroys) {
    LoadWithManager();
    std::shared_ptr<TarnPlugin> first = CreatePlugin();
    std::shared_ptr<TarnPlugin> second = CreatePlugin();
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    // Watches the object without owning it, so it can show when the object dies without keeping it
    // alive.
    std::weak_ptr<TarnPlugin> watch = first;
    std::shared_ptr<TarnPlugin> other = first;
    first.reset();
    // other still owns the object, so giving up first must not destroy it. It dies at the next
    // reset, while second, a separate object, is untouched.
    EXPECT_FALSE(watch.expired());
    other.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(second == nullptr);
}

TEST_F(ShellTest, LifecycleCallsAnswerTrueAndLogTheirDebugLines) {
    LoadWithManager();
    std::shared_ptr<TarnPlugin> plugin = CreatePlugin();
    ASSERT_NE(plugin, nullptr);
    EXPECT_TRUE(plugin->Start());
    EXPECT_TRUE(plugin->Stop());
    EXPECT_TRUE(plugin->UnInit());
    // The full list is compared, so these three lines must be all that the calls write, in this
    // order and with the function name attached to each.
    EXPECT_EQ(Messages(), (std::vector<std::string>{"VelmoraPlugin::Start()(Velmora::VelmoraPlugin::Start)",
                                                    "VelmoraPlugin::Stop()(Velmora::VelmoraPlugin::Stop)",
                                                    "VelmoraPlugin::UnInit()(Velmora::VelmoraPlugin::UnInit)"}));
    for (const hostlog::LogRecord& record : hostlog::Records()) {
        EXPECT_EQ(record.level, log4cplus::DEBUG_LOG_LEVEL);
    }
    // UnInit ends nothing: the SDK was never told to unregister.
    EXPECT_EQ(farlink::CallCount(Function::UnRegister), 0);
}

TEST_F(ShellTest, InitRegistersWithTheSdkUnderTheServiceName) {
    LoadAndInit();
    // The log callback is registered first, so the SDK can already report through it while it is
    // being initialised.
    EXPECT_EQ(farlink::CallOrder(), (std::vector<Function>{Function::LogRegister, Function::Init, Function::Register}));
    EXPECT_EQ(farlink::RegisteredServiceName(), "com.android.systemui");
    // The 20 characters of the name without the terminating NUL, 4 + 8 + 8 for its three parts
    // with their dots.
    EXPECT_EQ(farlink::RegisteredServiceNameLength(), 20u);
    EXPECT_EQ(Count(log4cplus::DEBUG_LOG_LEVEL, "VelmoraPlugin::Init()(Velmora::VelmoraPlugin::Init)"), 1u);
    // This success line is written at WARN, so it also appears when the host hides DEBUG and INFO.
    EXPECT_EQ(Count(log4cplus::WARN_LOG_LEVEL,
                    "[Velmora] succeed to register handoff service.(Velmora::VelmoraSessionMgr::Init)"),
              1u);
}

TEST_F(ShellTest, InitStopsAtTheFirstSdkFailureAndStillAnswersTrue) {
    struct Case {
        Function failing;
        // The calls expected up to and including the failing one. The steps after it must not be
        // tried.
        std::vector<Function> calls;
        std::string error;
    };
    const Case cases[] = {
        {Function::LogRegister, {Function::LogRegister}, "[Velmora] failed to register handoff log, error code:"},
        {Function::Init, {Function::LogRegister, Function::Init}, "[Velmora] failed to init handoff, error code:"},
        {Function::Register,
         {Function::LogRegister, Function::Init, Function::Register},
         "[Velmora] failed to register handoff, error code:"},
    };
    LoadWithManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(farlink::FunctionName(c.failing));
        farlink::Reset();
        hostlog::ClearRecords();
        farlink::SetResult(c.failing, -42);
        std::shared_ptr<TarnPlugin> plugin = CreatePlugin();
        ASSERT_NE(plugin, nullptr);
        // The host is told true even on failure, so the error line is the only sign of it that
        // this test can look for.
        EXPECT_TRUE(plugin->Init(nullptr));
        EXPECT_EQ(farlink::CallOrder(), c.calls);
        EXPECT_EQ(Count(log4cplus::ERROR_LOG_LEVEL, c.error + "-42(Velmora::VelmoraSessionMgr::Init)"), 1u);
        EXPECT_TRUE(hostlog::FindContaining("succeed to register handoff service").empty());
    }
}

TEST_F(ShellTest, InitAnswersTrueWhenTheSdkRefusesEveryCall) {
    // Set before loading. Log registration is the first call and is refused with 3, so Init and
    // Register are never reached and no message callback is set.
    farlink::SetAllResults(3);
    LoadAndInit();
    EXPECT_EQ(farlink::CallCount(Function::Init), 0);
    EXPECT_EQ(farlink::CallCount(Function::Register), 0);
    EXPECT_FALSE(farlink::HasMessageCallback());
}

TEST_F(ShellTest, ASecondInitRunsTheRegistrationsAgain) {
    LoadWithManager();
    std::shared_ptr<TarnPlugin> plugin = CreatePlugin();
    ASSERT_NE(plugin, nullptr);
    // The same object is used twice and nothing remembers that it has been initialised, so all
    // three SDK calls are made again.
    plugin->Init(nullptr);
    plugin->Init(nullptr);
    EXPECT_EQ(farlink::CallCount(Function::LogRegister), 2);
    EXPECT_EQ(farlink::CallCount(Function::Init), 2);
    EXPECT_EQ(farlink::CallCount(Function::Register), 2);
}

TEST_F(ShellTest, AThresholdAboveWarnLeavesOnlyErrorLines) {
    hostlog::SetThreshold(log4cplus::ERROR_LOG_LEVEL);
    // Register is the last of the three steps, so the log callback is already in place when it
    // fails, and the SDK lines sent below still arrive.
    farlink::SetResult(Function::Register, 7);
    LoadAndInit();
    farlink::SetResult(Function::Register, 0);
    // Traffic that logs at every level.
    ASSERT_TRUE(farlink::EmitLog(1, "sdk", "info"));
    ASSERT_TRUE(farlink::EmitLog(2, "sdk", "debug"));
    ASSERT_TRUE(farlink::EmitLog(3, "sdk", "warn"));
    ASSERT_TRUE(farlink::EmitLog(4, "sdk", "error"));
    const std::vector<hostlog::LogRecord> records = hostlog::Records();
    // One line from the failed registration and one from SDK level 4. The INFO, DEBUG and WARN
    // lines are held back by the threshold.
    ASSERT_EQ(records.size(), 2u);
    for (const hostlog::LogRecord& record : records) {
        EXPECT_EQ(record.level, log4cplus::ERROR_LOG_LEVEL) << record.message;
    }
    EXPECT_EQ(records[0].message,
              "[Velmora] failed to register handoff, error code:7(Velmora::VelmoraSessionMgr::Init)");
    EXPECT_EQ(records[1].message, "[Velmora] [sdk]error(HandoffLogCallBack)");
}

// ---- messages from the phone --------------------------------------------------------------

TEST_F(ShellTest, AnInboundMessageIsLoggedAndHandedOnOnTheSdkThread) {
    LoadAndInit();
    hostlog::ClearRecords();
    // Valid JSON without the fields of an envelope, so it gets through the callback and is turned
    // down later, by the parser.
    const std::string text = R"({"not":"an envelope"})";
    EXPECT_EQ(farlink::DeliverSync(text), 0);
    const std::vector<std::string> messages = Messages();
    // Must stop the test when there are fewer lines, because the next checks read the first two by
    // index.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "[Velmora] HandoffNewMsgCallBack got new data.(HandoffNewMsgCallBack)");
    EXPECT_EQ(messages[1], "[Velmora] HandleNewMessageFromPhone, newMessage: " + text +
                               "(Velmora::VelmoraSessionMgr::HandleNewMessageFromPhone)");
    EXPECT_EQ(hostlog::Records()[0].level, log4cplus::WARN_LOG_LEVEL);
    EXPECT_EQ(hostlog::Records()[1].level, log4cplus::WARN_LOG_LEVEL);
    // The parser saw it (and refused it: it is no envelope of ours).
    EXPECT_GT(messages.size(), 2u);
}

TEST_F(ShellTest, TheMessageEndsAtItsLengthOrItsTerminatingNul) {
    LoadAndInit();
    struct Case {
        std::string bytes;
        int len;
        std::string seen;
    };
    // The shorter of the two limits wins. In the second row the length 7 cuts off "tail"; in the
    // third the NUL after "[4]" ends the text at 3 although the length says 7. That row needs the
    // explicit length to keep the bytes behind the NUL.
    const Case cases[] = {
        {"[1,2,3]", 7, "[1,2,3]"},
        {"[1,2,3]tail", 7, "[1,2,3]"},
        {std::string("[4]\0[5]", 7), 7, "[4]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seen);
        hostlog::ClearRecords();
        EXPECT_EQ(farlink::DeliverSync(c.bytes.data(), c.len), 0);
        EXPECT_EQ(hostlog::FindExact("[Velmora] HandleNewMessageFromPhone, newMessage: " + c.seen +
                                     "(Velmora::VelmoraSessionMgr::HandleNewMessageFromPhone)")
                      .size(),
                  1u);
    }
}

TEST_F(ShellTest, NullAndNonPositiveLengthsAreRefusedWithZero) {
    LoadAndInit();
    struct Case {
        const char* data;
        int len;
    };
    // Null is paired with a usable length and a usable text with bad lengths, so each check is
    // tested by itself. The last value is the smallest int, written as a subtraction because
    // 2147483648 does not fit an int.
    const Case cases[] = {{nullptr, 10}, {"{}", 0}, {"{}", -1}, {nullptr, 0}, {"{}", -2147483647 - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        hostlog::ClearRecords();
        // A refusal answers 0 just as an accepted message does, so the SDK sees no difference and
        // the log is where it shows.
        EXPECT_EQ(farlink::DeliverSync(c.data, c.len), 0);
        EXPECT_EQ(Messages(),
                  (std::vector<std::string>{"[Velmora] HandoffNewMsgCallBack got new data.(HandoffNewMsgCallBack)",
                                            "[Velmora] Invalid new message from handoff.(HandoffNewMsgCallBack)"}));
        EXPECT_EQ(hostlog::Records()[1].level, log4cplus::ERROR_LOG_LEVEL);
    }
}

TEST_F(ShellTest, VerificationCodesNeverReachTheLogInTheClear) {
    LoadAndInit();
    hostlog::ClearRecords();
    const std::string payload = R"({"bzType":"verifyCode","verifyCode":"734521"})";
    // The inner JSON travels as a string inside the outer one, so its quotes are escaped. The code
    // therefore has to be masked in this escaped form too, since the raw envelope is what gets
    // logged on arrival.
    const std::string envelope = std::string(R"({"dataContent":)") + "\"" +
                                 R"({\"bzType\":\"verifyCode\",\"verifyCode\":\"734521\"})" +
                                 R"(","msgType":"NORMAL_MSG","nodeId":"n","packageName":"com.android.systemui"})";
    (void)payload;
    EXPECT_EQ(farlink::DeliverSync(envelope), 0);
    // Proves that the message line was written, so the search below does not pass merely because
    // nothing was logged.
    ASSERT_EQ(hostlog::FindContaining("HandleNewMessageFromPhone, newMessage: ").size(), 1u);
    // Goes through all records and not just the arrival line, so later steps that log the code
    // would be caught as well.
    for (const hostlog::LogRecord& record : hostlog::Records()) {
        EXPECT_EQ(record.message.find("734521"), std::string::npos) << record.message;
    }
}

// ---- the SDK's log lines ------------------------------------------------------------------

TEST_F(ShellTest, SdkLogLinesAreRelayedAtTheMappedLevel) {
    LoadAndInit();
    struct Case {
        int sdkLevel;
        log4cplus::LogLevel level;
    };
    // The SDK's numbers do not rise with severity: 1 is INFO and 2 is DEBUG. They have to be
    // mapped one by one and cannot be scaled.
    const Case cases[] = {{1, log4cplus::INFO_LOG_LEVEL},
                          {2, log4cplus::DEBUG_LOG_LEVEL},
                          {3, log4cplus::WARN_LOG_LEVEL},
                          {4, log4cplus::ERROR_LOG_LEVEL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sdkLevel);
        hostlog::ClearRecords();
        // Format and arguments arrive separately, so the relay has to fill in 5 and "phone" itself
        // before the line is logged.
        ASSERT_TRUE(farlink::EmitLog(c.sdkLevel, "Link", "state=%d peer=%s", 5, "phone"));
        const std::vector<hostlog::LogRecord> records = hostlog::Records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, "[Velmora] [Link]state=5 peer=phone(HandoffLogCallBack)");
        EXPECT_EQ(records[0].level, c.level);
    }
}

TEST_F(ShellTest, SdkLevelsOutsideTheEnumerationGiveOneErrorLine) {
    LoadAndInit();
    // 0 and 5 lie directly outside the valid range of 1 to 4; the other two are a negative and a
    // far larger value.
    for (int level : {0, 5, -1, 1000}) {
        SCOPED_TRACE(level);
        hostlog::ClearRecords();
        ASSERT_TRUE(farlink::EmitLog(level, "Link", "text"));
        // The error line stands in place of the SDK's text, which is not relayed at any level.
        EXPECT_EQ(Messages(), std::vector<std::string>{"[Velmora] invalid log type from handoff.(HandoffLogCallBack)"});
        EXPECT_EQ(hostlog::Records()[0].level, log4cplus::ERROR_LOG_LEVEL);
    }
}

TEST_F(ShellTest, SdkLogLinesWithoutTagOrFormatAreRefused) {
    LoadAndInit();
    const char* const tags[] = {nullptr, "T"};
    const char* const formats[] = {"x", nullptr};
    // Pairs the arrays by index: first a null tag with a good format, then a good tag with a null
    // format.
    for (int i = 0; i < 2; ++i) {
        hostlog::ClearRecords();
        ASSERT_TRUE(farlink::EmitLog(3, tags[i], formats[i]));
        EXPECT_EQ(Messages(), std::vector<std::string>{"[Velmora] Invalid log from handoff.(HandoffLogCallBack)"});
    }
}

TEST_F(ShellTest, LongSdkLogLinesAreCutAndLongTagsDropped) {
    LoadAndInit();
    // "[" tag "]" and the text share 511 bytes (512 with the terminating NUL).
    struct Case {
        std::size_t tagLength;
        std::size_t textLength;
        std::vector<std::string> lines;  // expected, with "T" for the tag and "x" for the text
        std::size_t keptText;
    };
    const std::string cut = "Handoff log info too much(HandoffLogCallBack)";
    const std::string dropped = "Handoff log tag info too much(HandoffLogCallBack)";
    const Case cases[] = {
        {1, 508, {}, 508},       // exactly fills the buffer
        {1, 509, {cut}, 508},    // one byte too many
        {1, 2000, {cut}, 508},   // far too many
        {509, 0, {}, 0},         // the tag fills it, no text
        {509, 1, {cut}, 0},      // no room for any text
        {510, 0, {dropped}, 0},  // the tag alone does not fit
        {4000, 10, {dropped}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.tagLength) + "/" + std::to_string(c.textLength));
        hostlog::ClearRecords();
        const std::string tag(c.tagLength, 'T');
        const std::string text(c.textLength, 'x');
        ASSERT_TRUE(farlink::EmitLog(3, tag.c_str(), "%s", text.c_str()));
        std::vector<std::string> expected = c.lines;
        if (c.lines.empty() || c.lines[0] == cut) {
            expected.push_back("[Velmora] [" + tag + "]" + std::string(c.keptText, 'x') + "(HandoffLogCallBack)");
        }
        EXPECT_EQ(Messages(), expected);
        if (!c.lines.empty()) {
            EXPECT_EQ(hostlog::Records()[0].level, log4cplus::WARN_LOG_LEVEL);
        }
    }
    // A full line whose one-time codes are hidden grows by two bytes a code: cut back, so
    // the line keeps its bound and shows no code.
    hostlog::ClearRecords();
    std::string codes;
    while (codes.size() + 10 <= 508) {
        codes += "PIN 4839 ";
    }
    codes.resize(508, 'x');
    ASSERT_TRUE(farlink::EmitLog(3, "T", "%s", codes.c_str()));
    ASSERT_EQ(Messages().size(), 1u);
    const std::string line = Messages()[0];
    EXPECT_EQ(line.size(), std::string("[Velmora] [T]").size() + 508 + std::string("(HandoffLogCallBack)").size());
    EXPECT_EQ(line.find("4839"), std::string::npos) << line;
    EXPECT_EQ(line.rfind("[Velmora] [T]PIN ****** PIN ******", 0), 0u) << line;
}

// ---- unloading ----------------------------------------------------------------------------

TEST_F(ShellTest, UnloadingEndsTheSdkRegistration) {
    LoadAndInit();
    EXPECT_TRUE(farlink::HasMessageCallback());
    Unload();
    EXPECT_EQ(farlink::CallCount(Function::UnRegister), 1);
    // Unregistering is the last thing the SDK hears from the module. A later call could set up a
    // callback again just before its code goes away.
    EXPECT_EQ(farlink::CallOrder().back(), Function::UnRegister);
    EXPECT_FALSE(farlink::HasMessageCallback());
    // Both callbacks point into the module, so one left behind would make the SDK jump into code
    // that is no longer loaded.
    EXPECT_FALSE(farlink::HasLogCallback());
    // Nothing reaches the unloaded module any more.
    EXPECT_EQ(farlink::DeliverSync("{}"), std::nullopt);
}

TEST_F(ShellTest, TheModuleCanBeLoadedAgainAfterUnloading) {
    LoadAndInit();
    Unload();
    // Clears the first round's calls, its UnRegister among them, so the order checked below
    // belongs to the second load alone.
    farlink::Reset();
    hostlog::ClearRecords();
    LoadAndInit();
    EXPECT_EQ(farlink::CallOrder(), (std::vector<Function>{Function::LogRegister, Function::Init, Function::Register}));
    EXPECT_EQ(farlink::DeliverSync("[1]"), 0);
    // Exactly one line for one message: the new callback works, and the one from the first load is
    // not called beside it.
    EXPECT_EQ(hostlog::FindContaining("HandoffNewMsgCallBack got new data.").size(), 1u);
}

}  // namespace
