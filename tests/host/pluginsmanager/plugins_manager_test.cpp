// The plug-in manager: its entry points, the host's view of registered tables, and the
// variant builds that each lack one entry point.
#include <memory>

#include <gtest/gtest.h>

#include "hostapi/win32.h"
#include "winapi_control.h"
#include "pluginsmanager_control.h"

namespace {

// The smallest usable plug-in: each step reports success and keeps no state, so the tests see only
// what the manager does.
class FakePlugin : public TarnPlugin {
public:
    bool Init(InitContext*) override { return true; }
    bool UnInit() override { return true; }
    bool Start() override { return true; }
    bool Stop() override { return true; }
    virtual ~FakePlugin() = default;
};

// Builds a new object on each call, which is why creating "First" twice must give two different
// pointers.
std::shared_ptr<TarnPlugin> MakeFake() { return std::make_shared<FakePlugin>(); }

class PluginsManagerTest : public ::testing::Test {
protected:
    // The manager's tables and call counters are shared by the whole process. Resetting afterwards
    // matters as well, because the registered pointers lead into this fixture's arrays, which are
    // destroyed right after TearDown.
    void SetUp() override { pluginsmanager::Reset(); }
    void TearDown() override { pluginsmanager::Reset(); }

    // A row with an empty name ends a table, so this one has two real rows. "NoCreator" has a name
    // but no function to create it.
    PluginEntry table_[3] = {{"First", MakeFake}, {"NoCreator", nullptr}, {"", nullptr}};
    PluginEntry other_[2] = {{"Second", MakeFake}, {"", nullptr}};
};

TEST_F(PluginsManagerTest, RegisteredTablesAreListedUntilUnregistered) {
    RegisterPlugin(table_);
    RegisterPlugin(other_);
    RegisterPlugin(table_);  // already there
    RegisterPlugin(nullptr);
    // Tables are kept by address, in the order registered. The repeated table and the null add
    // nothing, yet both calls are counted: four calls, two tables.
    EXPECT_EQ(pluginsmanager::RegisteredTables(), (std::vector<PluginEntry*>{table_, other_}));
    EXPECT_EQ(pluginsmanager::PluginNames(), (std::vector<std::string>{"First", "NoCreator", "Second"}));
    EXPECT_EQ(pluginsmanager::RegisterCalls(), 4);

    UnRegisterPlugin(table_);
    // The second removal finds nothing to take out but still counts as a call.
    UnRegisterPlugin(table_);
    EXPECT_EQ(pluginsmanager::RegisteredTables(), (std::vector<PluginEntry*>{other_}));
    EXPECT_EQ(pluginsmanager::UnRegisterCalls(), 2);
}

TEST_F(PluginsManagerTest, RowsStopAtTheEmptyName) {
    EXPECT_EQ(pluginsmanager::Rows(table_).size(), 2u);
    EXPECT_EQ(pluginsmanager::Rows(other_).size(), 1u);
    EXPECT_TRUE(pluginsmanager::Rows(nullptr).empty());
}

TEST_F(PluginsManagerTest, CreatesPluginsByName) {
    RegisterPlugin(table_);
    std::shared_ptr<TarnPlugin> first = pluginsmanager::CreatePlugin("First");
    std::shared_ptr<TarnPlugin> again = pluginsmanager::CreatePlugin("First");
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, again);
    EXPECT_TRUE(first->Init(nullptr));
    // A listed name with a null creator gives null, the same answer as an unknown name.
    EXPECT_EQ(pluginsmanager::CreatePlugin("NoCreator"), nullptr);
    EXPECT_EQ(pluginsmanager::CreatePlugin("Second"), nullptr);  // not registered
    EXPECT_EQ(pluginsmanager::CreatePlugin(""), nullptr);
}

// The manager as a module finds it: loaded by name, entry points looked up by plain name.
TEST(PluginsManagerModule, EntryPointsOfEachBuild) {
    struct Case {
        const char* folder;  // beside the host program
        bool hasRegister;
        bool hasUnRegister;
    };
    const Case cases[] = {
        {"", true, true},
        {"variants/no-register/", false, true},
        {"variants/no-unregister/", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        // Only the folder part picks the build: "variants/no-register/" gives a program path
        // ending in "variants/no-register/host", and the bare DLL name then resolves beside it.
        // Each build goes by the same file name.
        const std::string program = std::string(VELMORA_BIN_DIR) + "/" + c.folder + "host";
        hostsim::SetHostProgramPath(std::wstring(program.begin(), program.end()));
        HMODULE manager = LoadLibraryW(L"TarnPluginsManager.dll");
        ASSERT_NE(manager, nullptr);
        EXPECT_EQ(GetProcAddress(manager, "RegisterPlugin") != nullptr, c.hasRegister);
        EXPECT_EQ(GetProcAddress(manager, "UnRegisterPlugin") != nullptr, c.hasUnRegister);
        EXPECT_EQ(FreeLibrary(manager), TRUE);
    }
    hostsim::SetHostProgramPath(L"");
}

// A variant loaded beside the real manager keeps its own tables.
TEST(PluginsManagerModule, AVariantDoesNotShareTheRealManagersState) {
    // This test does not use the fixture, so it clears what earlier tests left; the zero call
    // count below depends on it.
    pluginsmanager::Reset();
    const std::string program = std::string(VELMORA_BIN_DIR) + "/variants/no-unregister/host";
    hostsim::SetHostProgramPath(std::wstring(program.begin(), program.end()));
    HMODULE variant = LoadLibraryW(L"TarnPluginsManager.dll");
    ASSERT_NE(variant, nullptr);
    auto registerPlugin = reinterpret_cast<RegisterPluginFn>(GetProcAddress(variant, "RegisterPlugin"));
    ASSERT_NE(registerPlugin, nullptr);
    // Different addresses show that the lookup reached the variant's own function and not the one
    // this test program calls directly.
    ASSERT_NE(reinterpret_cast<void*>(registerPlugin), reinterpret_cast<void*>(&RegisterPlugin));
    // This build exports no UnRegisterPlugin, so the test cannot take the table out again. The
    // array therefore has to outlive the variant, which is freed before the scope ends.
    PluginEntry table[2] = {{"Variant", MakeFake}, {"", nullptr}};
    registerPlugin(table);
    // These calls ask the real manager, which must have seen neither the table nor the call.
    EXPECT_TRUE(pluginsmanager::RegisteredTables().empty());
    EXPECT_EQ(pluginsmanager::RegisterCalls(), 0);
    FreeLibrary(variant);
    hostsim::SetHostProgramPath(L"");
}

}  // namespace
