// Layout files: a <Window> element whose attributes size the window and style the root
// vertical layout, with nested control elements. README.md documents the format.
#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace DuiLib {
namespace {

constexpr int kMaxDepth = 64;                      // a deeper file is malformed, not a layout
constexpr std::uintmax_t kMaxFileBytes = 4 << 20;  // a layout is a few kilobytes
constexpr std::size_t kMaxCachedLayouts = 64;      // a host has a handful of layout files

// What a control element of a file makes: its class and the style its attributes give
// (they set nothing else, and nothing outside the control while it has no manager), so a
// window's tree is built by copying styles, converting and parsing nothing.
enum class Kind { Control, Container, Vertical, Horizontal, Label, Button, Option, RichEdit, Edit };

struct Element {
    Kind kind = Kind::Control;
    CControlUI::Style style;
    std::vector<Element> children;  // containers only
};

// A parsed layout file at one display scale (attributes are scaled as they are set).
// Immutable once built, so windows on any thread share it.
struct Layout {
    CControlUI::Style root;  // the root vertical layout with <Window>'s attributes, but its size
    bool hasSize = false;
    int designWidth = 0;  // the size as the file gives it
    int designHeight = 0;
    std::string warning;  // what the file has that is skipped (a bad size, unknown elements)
    std::vector<Element> children;
};

// The file a cached layout was read from: a file written again is read again. File times
// are coarse (a clock tick or more), so a file written again within that time may keep its
// stamp: while a file is that young, its bytes are compared as well.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileStamp& o) const {
        return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
               modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
               changed.tv_nsec == o.changed.tv_nsec;
    }
    bool Young() const {
        constexpr time_t kSettledSeconds = 2;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec - std::min(modified.tv_sec, changed.tv_sec) < kSettledSeconds ||
               now.tv_sec < std::max(modified.tv_sec, changed.tv_sec);
    }
};

struct Cached {
    FileStamp stamp;
    std::vector<char> bytes;  // the file as read
    std::shared_ptr<const Layout> layout;
};

// Told by the kernel of every change to the cached files and to the folders on their paths
// (a write, a change of times or rights, a file or folder made, removed, moved or moved
// onto), so that a file nothing happened to since its stamp was taken needs no stat for
// the next window: on an overlay file system the stat cost more than the rest of finding
// the layout. Any event at all counts as a change to every file (each is then stamped
// again), and so does a full queue. Without inotify, or for a relative path (the working
// folder may change) or one whose watches could not all be set, every window stats its
// file as before. Guarded by the layout cache's mutex.
class FileWatch {
public:
    FileWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    // Drains the events; the count of changes seen so far.
    std::uint64_t Changes() {
        if (fd_ < 0) return changes_;
        alignas(inotify_event) char buffer[4096];
        while (::read(fd_, buffer, sizeof buffer) > 0) ++changes_;
        return changes_;
    }
    // Watches the file and every folder on its path; false when that cannot be done.
    bool Watch(const std::string& path) {
        if (fd_ < 0 || path.empty() || path[0] != '/') return false;
        constexpr std::uint32_t kFile = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVE_SELF | IN_DELETE_SELF;
        constexpr std::uint32_t kFolder =
            IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF;
        if (inotify_add_watch(fd_, path.c_str(), kFile) < 0) return false;
        for (std::size_t slash = path.rfind('/'); slash != std::string::npos;
             slash = slash == 0 ? std::string::npos : path.rfind('/', slash - 1)) {
            const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
            if (inotify_add_watch(fd_, folder.c_str(), kFolder) < 0) return false;
        }
        return true;
    }

private:
    int fd_;  // lives for the process
    std::uint64_t changes_ = 0;
};

// Layouts by path and display scale. Windows are created again and again from the same
// few files; reading and parsing each file once per window cost more than building the
// window. Guarded by its mutex (a leaf lock); layouts are shared and never changed.
struct LayoutCache {
    std::mutex mutex;
    std::map<std::pair<std::string, int>, std::shared_ptr<const Cached>> byPathAndScale;
    FileWatch watch;
    // Per key: the count of changes when the cached file was last found as it was stamped,
    // while it is watched.
    std::map<std::pair<std::string, int>, std::uint64_t> checkedAt;
};
LayoutCache& Cache() {
    static auto* cache = new LayoutCache();  // lives for the process
    return *cache;
}

// The file's stamp, or false with a reason: only regular files of a sane size are read.
bool StampOf(const std::string& path, FileStamp* stamp, std::string* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "cannot load layout " + path + ": no such file";
        return false;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxFileBytes) {
        *error = "cannot load layout " + path + ": unreadable or too large";
        return false;
    }
    *stamp = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

bool ReadLayoutFile(const std::string& path, std::size_t size, std::vector<char>* bytes, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    bytes->resize(size);
    if (!in || !in.read(bytes->data(), static_cast<std::streamsize>(size))) {
        *error = "cannot load layout " + path + ": read failed";
        return false;
    }
    return true;
}

bool KindOf(const char* element, Kind* kind) {
    static const std::pair<const char*, Kind> kKinds[] = {
        {"Control", Kind::Control},   {"Container", Kind::Container}, {"VerticalLayout", Kind::Vertical},
        {"HorizontalLayout", Kind::Horizontal}, {"Label", Kind::Label}, {"Button", Kind::Button},
        {"Option", Kind::Option},     {"RichEdit", Kind::RichEdit},   {"Edit", Kind::Edit}};
    for (const auto& k : kKinds) {
        if (std::strcmp(element, k.first) == 0) {
            *kind = k.second;
            return true;
        }
    }
    return false;
}

bool IsContainer(Kind kind) { return kind == Kind::Container || kind == Kind::Vertical || kind == Kind::Horizontal; }

CControlUI* MakeControl(Kind kind) {
    switch (kind) {
        case Kind::Control: return new CControlUI();
        case Kind::Container: return new CContainerUI();
        case Kind::Vertical: return new CVerticalLayoutUI();
        case Kind::Horizontal: return new CHorizontalLayoutUI();
        case Kind::Label: return new CLabelUI();
        case Kind::Button: return new CButtonUI();
        case Kind::Option: return new COptionUI();
        case Kind::RichEdit: return new CRichEditUI();
        case Kind::Edit: return new CEditUI();
    }
    return nullptr;
}

void ApplyAttributes(CControlUI* control, const pugi::xml_node& node, bool skipSize) {
    for (const pugi::xml_attribute& attr : node.attributes()) {
        if (skipSize && std::strcmp(attr.name(), "size") == 0) continue;
        control->SetAttribute(FromUtf8(attr.name()).c_str(), FromUtf8(attr.value()).c_str());
    }
}

void ReadChildren(std::vector<Element>* elements, const pugi::xml_node& node, int depth, std::string* warning) {
    for (const pugi::xml_node& child : node.children()) {
        if (child.type() != pugi::node_element) continue;
        Element element;
        if (!KindOf(child.name(), &element.kind)) {
            if (warning->empty()) *warning = std::string("unknown element <") + child.name() + "> skipped";
            continue;
        }
        const std::unique_ptr<CControlUI> control(MakeControl(element.kind));
        ApplyAttributes(control.get(), child, false);
        element.style = control->GetStyle();
        if (IsContainer(element.kind)) {
            if (depth < kMaxDepth) {
                ReadChildren(&element.children, child, depth + 1, warning);
            } else if (warning->empty()) {
                *warning = "layout nested too deeply; inner elements skipped";
            }
        }
        elements->push_back(std::move(element));
    }
}

bool ParseSize(const char* text, int* width, int* height) {
    int w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(text, "%d , %d %c", &w, &h, &tail) != 2 || w < 0 || h < 0 || w > 100000 || h > 100000) {
        return false;
    }
    *width = w;
    *height = h;
    return true;
}

// The layout of a file's bytes, or null with a reason.
std::shared_ptr<const Layout> ParseLayout(const std::string& path, const std::vector<char>& bytes,
                                          std::string* error) {
    pugi::xml_document doc;
    const pugi::xml_parse_result result = doc.load_buffer(bytes.data(), bytes.size());
    if (!result) {
        *error = "cannot load layout " + path + ": " + result.description();
        return nullptr;
    }
    pugi::xml_node window = doc.child("Window");
    if (!window) {
        *error = "layout " + path + " has no <Window> element";
        return nullptr;
    }
    auto layout = std::make_shared<Layout>();
    CVerticalLayoutUI root;
    ApplyAttributes(&root, window, true);
    layout->root = root.GetStyle();
    if (pugi::xml_attribute size = window.attribute("size")) {
        layout->hasSize = ParseSize(size.value(), &layout->designWidth, &layout->designHeight);
        if (!layout->hasSize) layout->warning = "bad window size ignored";
    }
    ReadChildren(&layout->children, window, 1, &layout->warning);
    return layout;
}

// The layout of the file at path as it is now: the cached one while the file is unchanged.
std::shared_ptr<const Layout> LayoutOf(const std::string& path, std::string* error) {
    const int scale = CResourceManager::GetInstance()->GetScalePercent();
    const std::pair<std::string, int> key(path, scale);
    LayoutCache& cache = Cache();
    std::shared_ptr<const Cached> cached;
    std::uint64_t changes = 0;
    bool watched = false;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.byPathAndScale.find(key);
        if (it != cache.byPathAndScale.end()) cached = it->second;
        changes = cache.watch.Changes();
        auto checked = cache.checkedAt.find(key);
        if (cached && checked != cache.checkedAt.end() && checked->second == changes && !cached->stamp.Young()) {
            return cached->layout;  // nothing happened to the file or its folders since
        }
        // Watched before the stamp is taken, so that a change after it is always seen.
        watched = cache.watch.Watch(path);
    }
    FileStamp stamp;
    if (!StampOf(path, &stamp, error)) return nullptr;
    const bool sameStamp = cached && cached->stamp == stamp;
    if (sameStamp && !stamp.Young()) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto it = cache.byPathAndScale.find(key);
        if (watched && it != cache.byPathAndScale.end() && it->second == cached) cache.checkedAt[key] = changes;
        return cached->layout;
    }
    auto fresh = std::make_shared<Cached>();
    fresh->stamp = stamp;
    if (!ReadLayoutFile(path, static_cast<std::size_t>(stamp.size), &fresh->bytes, error)) return nullptr;
    if (sameStamp && fresh->bytes == cached->bytes) return cached->layout;
    fresh->layout = ParseLayout(path, fresh->bytes, error);
    // A failure is not kept, so a file that is mended is read again; nor is a layout built
    // while the scale changed.
    if (fresh->layout && CResourceManager::GetInstance()->GetScalePercent() == scale) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.byPathAndScale.size() >= kMaxCachedLayouts) {
            cache.byPathAndScale.clear();
            cache.checkedAt.clear();
        }
        cache.byPathAndScale[key] = fresh;
        if (watched) {
            cache.checkedAt[key] = changes;
        } else {
            cache.checkedAt.erase(key);
        }
    }
    return fresh->layout;
}

void AddChildren(CContainerUI* parent, const std::vector<Element>& elements) {
    for (const Element& element : elements) {
        std::unique_ptr<CControlUI> control(MakeControl(element.kind));
        control->GetStyle() = element.style;
        if (!element.children.empty()) {
            AddChildren(static_cast<CContainerUI*>(control.get()), element.children);
        }
        parent->Add(control.release());
    }
}

}  // namespace

CControlUI* LoadLayout(const std::wstring& path, int* width, int* height, std::string* error) {
    *width = 0;
    *height = 0;
    error->clear();
    auto root = std::make_unique<CVerticalLayoutUI>();
    const std::shared_ptr<const Layout> layout = LayoutOf(ToUtf8(path), error);
    if (!layout) return root.release();
    root->GetStyle() = layout->root;
    if (layout->hasSize) {
        *width = ScaleDesign(layout->designWidth);
        *height = ScaleDesign(layout->designHeight);
    }
    *error = layout->warning;
    AddChildren(root.get(), layout->children);
    return root.release();
}

}  // namespace DuiLib
