// Layout files: a <Window> element whose attributes size the window and style the root
// vertical layout, with nested control elements. README.md documents the format.
#include <pugixml.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include "internal.h"

namespace DuiLib {
namespace {

constexpr int kMaxDepth = 64;                      // a deeper file is malformed, not a layout
constexpr std::uintmax_t kMaxFileBytes = 4 << 20;  // a layout is a few kilobytes

// The file's bytes, or false with a reason: only regular files of a sane size are read.
bool ReadLayoutFile(const std::string& path, std::vector<char>* bytes, std::string* error) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        *error = "cannot load layout " + path + ": no such file";
        return false;
    }
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxFileBytes) {
        *error = "cannot load layout " + path + ": unreadable or too large";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    bytes->resize(static_cast<std::size_t>(size));
    if (!in || !in.read(bytes->data(), static_cast<std::streamsize>(size))) {
        *error = "cannot load layout " + path + ": read failed";
        return false;
    }
    return true;
}

CControlUI* MakeControl(const char* element) {
    if (std::strcmp(element, "Control") == 0) return new CControlUI();
    if (std::strcmp(element, "Container") == 0) return new CContainerUI();
    if (std::strcmp(element, "VerticalLayout") == 0) return new CVerticalLayoutUI();
    if (std::strcmp(element, "HorizontalLayout") == 0) return new CHorizontalLayoutUI();
    if (std::strcmp(element, "Label") == 0) return new CLabelUI();
    if (std::strcmp(element, "Button") == 0) return new CButtonUI();
    if (std::strcmp(element, "Option") == 0) return new COptionUI();
    if (std::strcmp(element, "RichEdit") == 0) return new CRichEditUI();
    if (std::strcmp(element, "Edit") == 0) return new CEditUI();
    return nullptr;
}

void ApplyAttributes(CControlUI* control, const pugi::xml_node& node, bool skipSize) {
    for (const pugi::xml_attribute& attr : node.attributes()) {
        if (skipSize && std::strcmp(attr.name(), "size") == 0) continue;
        control->SetAttribute(FromUtf8(attr.name()).c_str(), FromUtf8(attr.value()).c_str());
    }
}

void AddChildren(CContainerUI* parent, const pugi::xml_node& node, int depth, std::string* error) {
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        std::unique_ptr<CControlUI> control(MakeControl(child.name()));
        if (!control) {
            if (error->empty()) *error = std::string("unknown element <") + child.name() + "> skipped";
            continue;
        }
        ApplyAttributes(control.get(), child, false);
        auto* container = dynamic_cast<CContainerUI*>(control.get());
        if (container != nullptr) {
            if (depth < kMaxDepth) {
                AddChildren(container, child, depth + 1, error);
            } else if (error->empty()) {
                *error = "layout nested too deeply; inner elements skipped";
            }
        }
        parent->Add(control.release());
    }
}

bool ParseSize(const char* text, int* width, int* height) {
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(text, "%d , %d %c", &w, &h, &tail) != 2 || w < 0 || h < 0 || w > 100000 || h > 100000) {
        return false;
    }
    *width = ScaleDesign(w);
    *height = ScaleDesign(h);
    return true;
}

}  // namespace

CControlUI* LoadLayout(const std::wstring& path, int* width, int* height, std::string* error) {
    *width = 0;
    *height = 0;
    error->clear();
    auto root = std::make_unique<CVerticalLayoutUI>();
    std::vector<char> bytes;
    if (!ReadLayoutFile(ToUtf8(path), &bytes, error)) return root.release();
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size());
    if (!result) {
        *error = "cannot load layout " + ToUtf8(path) + ": " + result.description();
        return root.release();
    }
    pugi::xml_node window = doc.child("Window");
    if (!window) {
        *error = "layout " + ToUtf8(path) + " has no <Window> element";
        return root.release();
    }
    ApplyAttributes(root.get(), window, true);
    if (pugi::xml_attribute size = window.attribute("size")) {
        if (!ParseSize(size.value(), width, height) && error->empty()) *error = "bad window size ignored";
    }
    AddChildren(root.get(), window, 1, error);
    return root.release();
}

}  // namespace DuiLib
