// A phone's notification icons by their hash. A KDE Connect phone sends every
// notification's payloadHash but the icon itself only when it changed, so an update, or
// another notification of the same app, names an icon it sent before. Bounded in count and
// bytes; the icon used least recently goes first. Not thread-safe: its owner locks.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

namespace kdeconnect {

class IconCache {
public:
    IconCache(std::size_t maxIcons, std::size_t maxBytes) : maxIcons_(maxIcons), maxBytes_(maxBytes) {}

    // Keeps bytes under hash (replacing what was there) as the most recently used. An icon
    // larger than the whole bound, or an empty hash or icon, is not kept.
    void Put(const std::string& hash, const std::string& bytes);
    // The icon kept under hash, now the most recently used; null when none is.
    const std::string* Get(const std::string& hash);

    std::size_t Count() const { return byHash_.size(); }
    std::size_t Bytes() const { return bytes_; }

private:
    struct Icon {
        std::string hash, bytes;
    };
    void Drop(std::list<Icon>::iterator it);

    const std::size_t maxIcons_, maxBytes_;
    std::list<Icon> order_;  // most recently used first
    std::unordered_map<std::string, std::list<Icon>::iterator> byHash_;
    std::size_t bytes_ = 0;
};

}  // namespace kdeconnect
