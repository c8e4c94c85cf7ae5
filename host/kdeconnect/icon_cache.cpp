/*
 * Keeps icons in a recency list, with a hash index of iterators into it and a byte total that Put
 * and Drop update together.
 */
#include "kdeconnect/icon_cache.h"

namespace kdeconnect {

void IconCache::Drop(std::list<Icon>::iterator it) {
    bytes_ -= it->bytes.size();
    // Must precede order_.erase, which frees it->hash.
    byHash_.erase(it->hash);
    order_.erase(it);
}

void IconCache::Put(const std::string& hash, const std::string& bytes) {
    if (hash.empty() || bytes.empty() || bytes.size() > maxBytes_ || maxIcons_ == 0) {
        return;
    }
    if (const auto known = byHash_.find(hash); known != byHash_.end()) {
        Drop(known->second);
    }
    // With 100 bytes allowed, 90 held and 20 coming, icons go from the back until at most 80
    // remain.
    while (!order_.empty() && (order_.size() >= maxIcons_ || bytes_ + bytes.size() > maxBytes_)) {
        Drop(std::prev(order_.end()));
    }
    order_.push_front(Icon{hash, bytes});
    byHash_[hash] = order_.begin();
    bytes_ += bytes.size();
}

const std::string* IconCache::Get(const std::string& hash) {
    const auto it = byHash_.find(hash);
    if (it == byHash_.end()) {
        return nullptr;
    }
    // Relinks the node without copying, so the iterator in byHash_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return &order_.front().bytes;
}

}  // namespace kdeconnect
