/*
 * Keeps the paired devices in a map that mirrors devices.json. Load must come first, as it sets
 * the path and fills the map. Add and Remove change the map, rewrite the whole file through Save
 * and undo the change if that fails, so memory does not run ahead of the disk.
 */
#include "kdeconnect/store.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "kdeconnect/packet.h"
#include "kdeconnect/tls.h"

namespace kdeconnect {

using nlohmann::json;

bool TrustStore::Load(const std::string& dir, std::string* error) {
    path_ = dir + "/devices.json";
    devices_.clear();
    std::string text;
    struct stat st {};
    // lstat does not follow links, so a dangling link counts as present and fails in the read
    // below, rather than passing for an empty store.
    if (lstat(path_.c_str(), &st) != 0) {
        return true;  // nothing paired yet
    }
    if (!ReadWholeFile(path_, &text)) {
        *error = "cannot read " + path_;
        return false;
    }
    const json value = json::parse(text, nullptr, false);
    if (!value.is_object() || !value.contains("devices") || !value["devices"].is_object()) {
        *error = path_ + " is not a list of paired devices; move it away to start afresh";
        return false;
    }
    for (const auto& [id, entry] : value["devices"].items()) {
        const std::string pem = TextMember(entry, "certificate");
        // The id must be the common name of its own certificate. An unreadable PEM gives an empty
        // name, which no valid id equals. One bad entry empties the whole list, so a later Save
        // cannot start from half of it.
        if (!ValidDeviceId(id) || CommonNameOfPem(pem) != id) {
            *error = path_ + " holds an invalid entry \"" + id + "\"; move it away to start afresh";
            devices_.clear();
            return false;
        }
        PairedDevice d;
        d.name = TextMember(entry, "name");
        d.certificatePem = pem;
        // 0 stands for an unknown version, and Save leaves it out.
        d.version = entry.is_object() && entry.value("protocolVersion", json()).is_number_integer()
                        ? entry["protocolVersion"].get<int>()
                        : 0;
        d.address = TextMember(entry, "address");
        d.port = entry.is_object() && entry.value("port", json()).is_number_integer() ? entry["port"].get<int>() : 0;
        if (d.port < 0 || d.port > 65535) {
            d.port = 0;
        }
        devices_[id] = d;
    }
    return true;
}

std::optional<PairedDevice> TrustStore::Find(const std::string& id) const {
    const auto it = devices_.find(id);
    if (it == devices_.end()) {
        return std::nullopt;
    }
    return it->second;
}

bool TrustStore::Add(const std::string& id, const PairedDevice& device, std::string* error) {
    const auto old = devices_.find(id);
    const std::optional<PairedDevice> before = old == devices_.end() ? std::nullopt : std::optional(old->second);
    devices_[id] = device;
    if (Save(error)) {
        return true;
    }
    if (before) {
        devices_[id] = *before;
    } else {
        devices_.erase(id);
    }
    return false;
}

bool TrustStore::Remove(const std::string& id, std::string* error) {
    const auto it = devices_.find(id);
    if (it == devices_.end()) {
        return true;
    }
    // A copy, because erase destroys the element and the undo below needs it.
    const PairedDevice before = it->second;
    devices_.erase(it);
    if (Save(error)) {
        return true;
    }
    devices_[id] = before;
    return false;
}

bool TrustStore::Save(std::string* error) const {
    json list = json::object();
    for (const auto& [id, d] : devices_) {
        json entry = {{"name", d.name}, {"certificate", d.certificatePem}};
        if (d.version > 0) {
            entry["protocolVersion"] = d.version;
        }
        if (!d.address.empty() && d.port > 0) {
            entry["address"] = d.address;
            entry["port"] = d.port;
        }
        list[id] = entry;
    }
    // The file is replaced only once the new text is fully written, so a failed save leaves the
    // former list in place.
    return WritePrivateFile(path_, json{{"devices", list}}.dump(2, ' ', false, json::error_handler_t::replace) + "\n",
                            error);
}

}  // namespace kdeconnect
