// The paired devices of one device: for each, its name and the certificate pinned when
// the pairing was accepted, kept in devices.json (0600) in the credentials' folder.
// Not thread-safe: its owner holds its own lock around every call.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kdeconnect {

struct PairedDevice {
    std::string name;
    std::string certificatePem;
};

class TrustStore {
public:
    // Reads dir/devices.json when there is one; false with a reason when it cannot be read
    // (a broken file is refused, never overwritten: the pins in it matter).
    bool Load(const std::string& dir, std::string* error);
    std::optional<PairedDevice> Find(const std::string& id) const;
    const std::map<std::string, PairedDevice>& All() const { return devices_; }
    // Each writes the file at once; false with a reason when it could not.
    bool Add(const std::string& id, const PairedDevice& device, std::string* error);
    bool Remove(const std::string& id, std::string* error);

private:
    bool Save(std::string* error) const;
    std::string path_;
    std::map<std::string, PairedDevice> devices_;
};

}  // namespace kdeconnect
