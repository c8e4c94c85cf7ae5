// The paired devices of one device: for each, its name, the certificate pinned when the
// pairing was accepted, the highest protocol it spoke and its last address, kept in
// devices.json (0600) in the credentials' folder.
// Not thread-safe: its owner holds its own lock around every call.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace kdeconnect {

struct PairedDevice {
    std::string name;
    std::string certificatePem;
    // The highest protocol version it spoke since it was paired: once 8, an older one is a
    // downgrade and refused.
    int version = 0;
    // Where it was last linked (its IP and TCP port), so a link that dropped can be dialed
    // again; empty/0 when not known.
    std::string address;
    int port = 0;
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
