// Where the host programs find their parts, always relative to the running program, so an
// installed, copied or moved tree works as the build tree does:
//
//   PREFIX/bin/velmora-host            the program
//   PREFIX/lib/velmora/                the plug-in and the host libraries (installed)
//   PREFIX/share/velmora/res/          the layouts
//   PREFIX/share/velmora/velmora-host.properties
//
// In the build tree the libraries sit beside the program in bin/, and share/velmora is
// filled at build time. Header-only: the phone simulator uses it too.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace velmora {
namespace host {

// The running program's path, links resolved; empty when /proc does not say.
inline std::string ProgramPath() {
    std::string path(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (n <= 0) {
        return "";
    }
    path.resize(static_cast<std::size_t>(n));
    return path;
}

// The running program's folder; "." when unknown.
inline std::string ProgramFolder() {
    const std::string path = ProgramPath();
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

inline bool IsFolder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The folder of the programs' data: PROGRAM_FOLDER/../share/velmora.
inline std::string DataFolder() { return ProgramFolder() + "/../share/velmora"; }

// The folder the toolkit resolves layout names against. The plug-in names its layouts
// "../../res/layout/Velmora/X.xml", so from here they land in DATA/res/layout/Velmora.
inline std::string ResourceFolder() { return DataFolder() + "/res/layout"; }

// The folder of the plug-in and the host libraries: beside the program when the plug-in is
// there (the build tree), else PROGRAM_FOLDER/../lib/velmora (installed).
inline std::string ModuleFolder() {
    const std::string here = ProgramFolder();
    if (IsFile(here + "/libVelmora.so")) {
        return here;
    }
    return here + "/../lib/velmora";
}

// False, with the folder it looked for, when the layouts are not where they belong.
inline bool FindResources(std::string* why) {
    const std::string layouts = DataFolder() + "/res/layout/Velmora";
    if (IsFolder(layouts)) {
        return true;
    }
    *why = "cannot find the pop-up layouts: no folder " + std::filesystem::path(layouts).lexically_normal().string();
    return false;
}

}  // namespace host
}  // namespace velmora
