// The module loader: Windows-style names, reference counts, entry-point calls around
// loading and unloading, handle checks, the host program's path and PathCchRemoveFileSpec.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "hostapi/win32.h"
#include "winapi_control.h"
#include "loader_events.h"

namespace {

// Turns each char into one wchar_t without decoding UTF-8, so the result is right only for ASCII
// text.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Drops the high bits of each character, which is good enough for the trace messages it is used
// in.
std::string Narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += static_cast<char>(c);
    }
    return out;
}

const std::wstring kProbeDir = Wide(PROBE_DIR);

std::wstring Backslashed(std::wstring path) {
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return path;
}

using Events = std::vector<std::string>;

class ModuleLoaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The event list outlives each test, so what an earlier test recorded would show up in the
        // exact comparisons below.
        ClearLoaderEvents();
        const std::string probes = PROBE_DIR;
        // Moves to the parent of the probe folder: for "/b/probes" the working folder becomes
        // "/b", and "probes/LoaderProbe.dll" then resolves. A trailing slash in PROBE_DIR would
        // leave the working folder inside the probe folder and break those names.
        ASSERT_EQ(chdir(probes.substr(0, probes.find_last_of('/')).c_str()), 0);
        // Bare names resolve beside the host program: make that the probes' folder.
        hostsim::SetHostProgramPath(kProbeDir + L"/fake-host");
    }
    // The host program path is process-wide. An empty one brings back the running program's own
    // path, so later tests do not inherit the probe folder.
    void TearDown() override { hostsim::SetHostProgramPath(L""); }
};

TEST_F(ModuleLoaderTest, WindowsStyleNamesLoadTheModuleBesideThem) {
    const std::wstring names[] = {
        L"LoaderProbe.dll",
        L"LoaderProbe",  // Windows adds the extension
        kProbeDir + L"/LoaderProbe.dll",
        kProbeDir + L"\\LoaderProbe.dll",
        L"C:" + Backslashed(kProbeDir) + L"\\LoaderProbe.dll",
        L"probes/LoaderProbe.dll",  // relative to the working folder (set in SetUp)
        kProbeDir + L"/libLoaderProbe.so",
    };
    for (const std::wstring& name : names) {
        SCOPED_TRACE(Narrow(name));
        // Each pass compares the whole list, so it has to start empty. Each pass also has to end
        // with the module unloaded, or the next load would find a count of 2 and record no
        // static-init.
        ClearLoaderEvents();
        HMODULE module = LoadLibraryW(name.c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(hostsim::ModuleRefCount(module), 1);
        // The order matters: the module's static constructors have to finish before its entry
        // point is called for attach, and on the way out detach has to come before the static
        // destructors.
        EXPECT_EQ(LoaderEvents(), (Events{"LoaderProbe static-init", "LoaderProbe attach"}));
        auto value = reinterpret_cast<int (*)()>(GetProcAddress(module, "ProbeValue"));
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value(), 42);

        EXPECT_EQ(FreeLibrary(module), TRUE);
        EXPECT_EQ(LoaderEvents(), (Events{"LoaderProbe static-init", "LoaderProbe attach", "LoaderProbe detach",
                                          "LoaderProbe static-fini"}));
        // The handle is already dead here; the count answers 0 for it.
        EXPECT_EQ(hostsim::ModuleRefCount(module), 0);
    }
}

TEST_F(ModuleLoaderTest, BareNamesResolveBesideAWindowsStyleProgramPath) {
    hostsim::SetHostProgramPath(L"C:" + Backslashed(kProbeDir) + L"\\Host.exe");
    HMODULE module = LoadLibraryW(L"LoaderProbe.dll");
    ASSERT_NE(module, nullptr);
    // However the same file is named, it is the same module.
    EXPECT_EQ(GetModuleHandleW(L"probes/LoaderProbe.dll"), module);
    // The ".." has to be resolved before comparing, so that this spelling leads to the module
    // already loaded. Neither lookup adds a reference, which is why a single FreeLibrary is
    // enough.
    EXPECT_EQ(GetModuleHandleW((kProbeDir + L"/../probes/libLoaderProbe.so").c_str()), module);
    EXPECT_EQ(FreeLibrary(module), TRUE);
}

TEST_F(ModuleLoaderTest, BadNamesAndMissingFilesFail) {
    // A null or empty name, absent files, an extension other than ".dll", the wrong case and a
    // path with no file name. A probe records an event as soon as its static constructors run, so
    // the empty list at the end shows that no probe was loaded even briefly.
    const wchar_t* names[] = {nullptr,
                              L"",
                              L"Missing.dll",
                              L"LoaderProbe.txt",
                              L"C:\\nowhere\\LoaderProbe.dll",
                              L"loaderprobe.dll" /* file names keep their case */,
                              L"dir\\"};
    for (const wchar_t* name : names) {
        SCOPED_TRACE(name == nullptr ? "null" : Narrow(name));
        EXPECT_EQ(LoadLibraryW(name), nullptr);
    }
    EXPECT_TRUE(LoaderEvents().empty());
}

TEST_F(ModuleLoaderTest, ReferencesAreCountedAndTheLastFreeUnloads) {
    HMODULE first = LoadLibraryW(L"LoaderProbe.dll");
    // A full path to the file already loaded by bare name raises the count to 2 but does not call
    // the entry point again, hence the single attach.
    HMODULE second = LoadLibraryW((kProbeDir + L"/LoaderProbe.dll").c_str());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(second, first);
    EXPECT_EQ(hostsim::ModuleRefCount(first), 2);
    EXPECT_EQ(CountLoaderEvents("LoaderProbe attach"), 1);

    // Looking a module up leaves its count alone; the ".dll" name matches in any case.
    EXPECT_EQ(GetModuleHandleW(L"LoaderProbe.dll"), first);
    EXPECT_EQ(GetModuleHandleW(L"loaderprobe.DLL"), first);
    EXPECT_EQ(GetModuleHandleW((kProbeDir + L"\\LoaderProbe.dll").c_str()), first);
    // A name with a folder has to match the folder too; the same file name elsewhere is not a
    // match.
    EXPECT_EQ(GetModuleHandleW(L"C:\\elsewhere\\LoaderProbe.dll"), nullptr);
    EXPECT_EQ(hostsim::ModuleRefCount(first), 2);

    // The first free takes the count from 2 to 1, so there is no detach and the module can still
    // be found. The second takes it to 0 and unloads it.
    EXPECT_EQ(FreeLibrary(first), TRUE);
    EXPECT_EQ(CountLoaderEvents("LoaderProbe detach"), 0);
    EXPECT_EQ(GetModuleHandleW(L"LoaderProbe.dll"), first);
    EXPECT_EQ(FreeLibrary(first), TRUE);
    EXPECT_EQ(CountLoaderEvents("LoaderProbe detach"), 1);
    EXPECT_EQ(GetModuleHandleW(L"LoaderProbe.dll"), nullptr);
}

TEST_F(ModuleLoaderTest, StaleAndForeignHandlesGetTheFailureAnswer) {
    HMODULE module = LoadLibraryW(L"LoaderProbe.dll");
    ASSERT_NE(module, nullptr);
    ASSERT_EQ(FreeLibrary(module), TRUE);
    // A later load gets a new handle; the old one stays dead.
    HMODULE again = LoadLibraryW(L"LoaderProbe.dll");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, module);

    int local = 0;
    // A freed handle, the address of an ordinary variable and a number that points nowhere. The
    // loader has to recognise its own handles by value, since reading memory through 0x13 would
    // crash.
    const HMODULE bad[] = {module, reinterpret_cast<HMODULE>(&local), reinterpret_cast<HMODULE>(0x13)};
    for (HMODULE handle : bad) {
        EXPECT_EQ(FreeLibrary(handle), FALSE);
        EXPECT_EQ(GetProcAddress(handle, "ProbeValue"), nullptr);
        wchar_t buffer[MAX_PATH];
        EXPECT_EQ(GetModuleFileNameW(handle, buffer, MAX_PATH), 0u);
        EXPECT_EQ(hostsim::ModuleRefCount(handle), 0);
    }
    EXPECT_EQ(FreeLibrary(nullptr), FALSE);
    // Null gives no module here, whereas Windows would return the host program's handle.
    // GetModuleFileNameW differs again: it takes null to mean the host program.
    EXPECT_EQ(GetModuleHandleW(nullptr), nullptr);
    EXPECT_EQ(GetModuleHandleW(L""), nullptr);
    // None of the refused calls may have touched the live module's count, even though it was
    // loaded from the same file as the stale handle.
    EXPECT_EQ(hostsim::ModuleRefCount(again), 1);
    EXPECT_EQ(FreeLibrary(again), TRUE);
}

TEST_F(ModuleLoaderTest, GetProcAddressFindsOnlyTheModulesOwnExports) {
    HMODULE module = LoadLibraryW(L"LoaderProbe.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_NE(GetProcAddress(module, "ProbeValue"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetProcAddress(module, nullptr), nullptr);
    // Exported by a library it depends on, not by the module.
    EXPECT_EQ(GetProcAddress(module, "ClearLoaderEvents"), nullptr);
    FreeLibrary(module);
}

TEST_F(ModuleLoaderTest, AFalseAttachAnswerUnloadsAndFailsTheLoad) {
    // No detach appears between attach and static-fini: a module that refuses to attach is
    // unloaded without a second entry-point call.
    EXPECT_EQ(LoadLibraryW(L"RefusingProbe.dll"), nullptr);
    EXPECT_EQ(LoaderEvents(),
              (Events{"RefusingProbe static-init", "RefusingProbe attach", "RefusingProbe static-fini"}));
    EXPECT_EQ(GetModuleHandleW(L"RefusingProbe.dll"), nullptr);
}

TEST_F(ModuleLoaderTest, AModuleWithoutEntryPointLoadsAndNoDependencysEntryPointRuns) {
    HMODULE module = LoadLibraryW(L"PlainProbe.dll");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(FreeLibrary(module), TRUE);
    // The events library exports a DllMain of its own. If the loader took that one for the
    // module's, a "loader_events DllMain" entry would appear in this list.
    EXPECT_EQ(LoaderEvents(), (Events{"PlainProbe static-init", "PlainProbe static-fini"}));
}

TEST_F(ModuleLoaderTest, AnEntryPointMayLoadLookUpAndFreeModules) {
    HMODULE module = LoadLibraryW(L"NestingProbe.dll");
    ASSERT_NE(module, nullptr);
    // The loader is entered again while NestingProbe's attach call is still running, so a
    // non-recursive lock held across that call would deadlock. The inner module's whole life falls
    // between the outer attach and the "nested" entry.
    EXPECT_EQ(LoaderEvents(), (Events{"NestingProbe static-init", "NestingProbe attach", "LoaderProbe static-init",
                                      "LoaderProbe attach", "LoaderProbe detach", "LoaderProbe static-fini",
                                      "NestingProbe nested 111"}));
    EXPECT_EQ(FreeLibrary(module), TRUE);
    EXPECT_EQ(CountLoaderEvents("NestingProbe detach"), 1);
    EXPECT_EQ(CountLoaderEvents("NestingProbe foreign instance"), 0);
}

TEST_F(ModuleLoaderTest, ConcurrentLoadsAttachAndDetachInPairs) {
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    // Eight threads with 50 rounds each make 400 loads. Overlapping loads share one attach, so the
    // number of attaches varies from run to run; only a minimum of one and equality with the
    // detaches can be checked.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&failures] {
            for (int i = 0; i < 50; ++i) {
                HMODULE module = LoadLibraryW(L"LoaderProbe.dll");
                if (module == nullptr || GetProcAddress(module, "ProbeValue") == nullptr ||
                    FreeLibrary(module) != TRUE) {
                    ++failures;
                }
            }
        });
    }
    // All threads have to finish before the counts are compared, or a module still loaded would
    // have an attach without its detach.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GE(CountLoaderEvents("LoaderProbe attach"), 1);
    EXPECT_EQ(CountLoaderEvents("LoaderProbe attach"), CountLoaderEvents("LoaderProbe detach"));
    EXPECT_EQ(GetModuleHandleW(L"LoaderProbe.dll"), nullptr);
    EXPECT_EQ(CountLoaderEvents("loader_events DllMain 1"), 0);
}

TEST_F(ModuleLoaderTest, ModuleFileNameIsTheFileLoaded) {
    HMODULE module = LoadLibraryW(L"LoaderProbe.dll");
    ASSERT_NE(module, nullptr);
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetModuleFileNameW(module, buffer, MAX_PATH);
    // The answer is the file really opened, with its "lib" prefix and ".so" ending, not the ".dll"
    // name that was asked for.
    EXPECT_EQ(std::wstring(buffer), kProbeDir + L"/libLoaderProbe.so");
    // The returned length leaves out the terminating null.
    EXPECT_EQ(length, std::wstring(buffer).size());
    FreeLibrary(module);
}

TEST(HostProgramPath, DefaultsToTheRunningProgramAndCanBeSet) {
    char self[4096];
    // readlink writes no terminator, so the string below is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    const std::wstring running = Wide(std::string(self, static_cast<std::size_t>(n)));

    wchar_t buffer[MAX_PATH] = {};
    // Holds only while the test program's own path is shorter than MAX_PATH; a longer one would be
    // cut.
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), running.size());
    EXPECT_EQ(std::wstring(buffer), running);

    hostsim::SetHostProgramPath(L"/opt/host/bin/Host.exe");
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), 22u);
    EXPECT_EQ(std::wstring(buffer), L"/opt/host/bin/Host.exe");

    // Too small a buffer: cut, terminated, and the answer is the buffer's size.
    wchar_t small[5];
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(std::wstring(small), L"/opt");
    // With no room or no buffer not even a terminator can be written, so the answer is 0 rather
    // than the buffer's size.
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 0), 0u);
    EXPECT_EQ(GetModuleFileNameW(nullptr, nullptr, 5), 0u);

    // This test has no fixture to restore the path, so it does so itself and checks that the
    // default is back.
    hostsim::SetHostProgramPath(L"");
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, MAX_PATH), running.size());
}

TEST(PathCchRemoveFileSpec, RemovesTheLastElement) {
    struct Case {
        std::wstring in;
        HRESULT result;
        std::wstring out;
    };
    // S_FALSE means there was nothing to remove: a bare root or an empty path. A root keeps its
    // separator, so "C:\Host.exe" becomes "C:\" and not "C:". A trailing separator counts as the
    // last thing to remove, so "C:\dir\sub\" loses only that, and a bare file name leaves an empty
    // string.
    const Case cases[] = {
        {L"C:\\dir\\Host.exe", S_OK, L"C:\\dir"},
        {L"C:\\dir\\sub\\", S_OK, L"C:\\dir\\sub"},
        {L"C:\\Host.exe", S_OK, L"C:\\"},
        {L"C:\\", S_FALSE, L"C:\\"},
        {L"/work/bin/host", S_OK, L"/work/bin"},
        {L"/host", S_OK, L"/"},
        {L"/", S_FALSE, L"/"},
        {L"Host.exe", S_OK, L""},
        {L"", S_FALSE, L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.in));
        // The zero fill supplies the terminator, since the copy below brings over only the
        // characters.
        wchar_t buffer[MAX_PATH] = {};
        std::copy(c.in.begin(), c.in.end(), buffer);
        EXPECT_EQ(PathCchRemoveFileSpec(buffer, MAX_PATH), c.result);
        EXPECT_EQ(std::wstring(buffer), c.out);
    }
}

TEST(PathCchRemoveFileSpec, RejectsBadArguments) {
    // Four characters and no null within the stated size: the function has to stop at the size it
    // was given and refuse.
    wchar_t unterminated[4] = {L'a', L'/', L'b', L'c'};
    EXPECT_EQ(PathCchRemoveFileSpec(unterminated, 4), E_INVALIDARG);
    EXPECT_EQ(PathCchRemoveFileSpec(nullptr, MAX_PATH), E_INVALIDARG);
    wchar_t buffer[MAX_PATH] = L"a/b";
    // A size of 0 is refused even though the text is valid, and the buffer has to stay as it was.
    EXPECT_EQ(PathCchRemoveFileSpec(buffer, 0), E_INVALIDARG);
    EXPECT_EQ(std::wstring(buffer), L"a/b");
}

}  // namespace
