// Test-only layouts: a resource folder whose "../../res/layout/Velmora/" holds the
// shipping layouts, with one of them replaced, so a host test can load a pop-up whose
// layout has controls the shipping ones lack (a plain button named like the reply box, a
// reply area visible from the start).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "velmora_harness.h"

namespace velmora_test {

inline std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes <tmp>/res/layout/Velmora/ with the shipping layouts, then writes `xml` as
// `fileName` there; answers the resource path to hand the host (<tmp>/a/b).
inline std::wstring MakeResourceFolder(const std::string& fileName, const std::string& xml) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-layouts-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    const std::filesystem::path root = made != nullptr ? made : pattern;
    const std::filesystem::path layouts = root / "res" / "layout" / "Velmora";
    std::filesystem::create_directories(layouts);
    std::filesystem::create_directories(root / "a" / "b");
    const std::filesystem::path shipping = std::filesystem::path(VELMORA_RES_DIR) / "layout" / "Velmora";
    for (const char* name : {"VelmoraNormalDlg.xml", "VelmoraSMSDlg.xml", "VelmoraWithPictureDlg.xml"}) {
        std::filesystem::copy_file(shipping / name, layouts / name, std::filesystem::copy_options::overwrite_existing);
    }
    std::ofstream(layouts / fileName, std::ios::binary) << xml;
    return velmora::host::Widen((root / "a" / "b").string());
}

// A shipping layout with one text replaced (it must occur).
inline std::string ShippingLayoutWith(const std::string& fileName, const std::string& from, const std::string& to) {
    std::string xml = ReadFile(std::filesystem::path(VELMORA_RES_DIR) / "layout" / "Velmora" / fileName);
    const std::size_t at = xml.find(from);
    if (at == std::string::npos) {
        throw std::runtime_error(fileName + " no longer contains: " + from);  // the test fails, loudly
    }
    xml.replace(at, from.size(), to);
    return xml;
}

}  // namespace velmora_test
