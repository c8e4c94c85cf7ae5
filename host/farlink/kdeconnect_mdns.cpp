/*
 * Runs an avahi client on a thread of its own, to announce this host and to look for its peers.
 * Start fills a State and hands it to avahi as the data pointer of the callbacks, which carry the
 * work on from there. Once the daemon is running, OnClient publishes the service and starts one
 * browser; OnBrowsed starts a resolver for a new name, and OnResolved passes the address it gets
 * to the found callback. The destructor stops the thread before it frees what the callbacks use.
 */
#include "kdeconnect_mdns.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>

namespace farlink {
namespace kdelink {

namespace {
constexpr const char* kService = "_kdeconnect._udp";
}

// Avahi's callbacks hold a raw pointer to this, so it must stay at one address until the client is
// freed.
struct Mdns::State {
    kdeconnect::Identity own;
    Found found;
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiEntryGroup* group = nullptr;
    AvahiServiceBrowser* browser = nullptr;
};

namespace {

void OnResolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* data) {
    auto* state = static_cast<Mdns::State*>(data);
    if (event == AVAHI_RESOLVER_FOUND && address != nullptr && name != nullptr && state->own.deviceId != name) {
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        avahi_address_snprint(text, sizeof(text), address);
        state->found(name, text, port);
    }
    // A resolver serves one answer: it is freed here whether it found the service or failed, as
    // OnBrowsed keeps no pointer to it.
    avahi_service_resolver_free(resolver);
}

void OnBrowsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
               const char* name, const char* type, const char* domain, AvahiLookupResultFlags flags, void* data) {
    auto* state = static_cast<Mdns::State*>(data);
    // Our own service, and ones of this machine's other programs, answer as local ones; only
    // our own is skipped (by its name, the device id), as another program may be a peer.
    if (event != AVAHI_BROWSER_NEW || name == nullptr || state->own.deviceId == name) {
        return;
    }
    (void)flags;
    avahi_service_resolver_new(state->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                               static_cast<AvahiLookupFlags>(0), OnResolved, state);
}

void Publish(Mdns::State* state, AvahiClient* client) {
    // The group is made once and reused. A group with entries is already published, so a repeated
    // running state adds nothing twice.
    if (state->group == nullptr) {
        state->group = avahi_entry_group_new(client, nullptr, state);
    }
    if (state->group == nullptr || !avahi_entry_group_is_empty(state->group)) {
        return;
    }
    // The TXT entries are key=value strings: a protocolVersion of 7 gives "protocol=7".
    const std::string id = "id=" + state->own.deviceId, name = "name=" + state->own.deviceName,
                      type = "type=" + state->own.deviceType,
                      protocol = "protocol=" + std::to_string(state->own.protocolVersion);
    // The last nullptr ends the variadic list of TXT strings. Zero means the service was added,
    // and only then is the group committed, which is what announces it.
    if (avahi_entry_group_add_service(state->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                      static_cast<AvahiPublishFlags>(0), state->own.deviceId.c_str(), kService,
                                      nullptr, nullptr, kdeconnect::kDefaultPort, id.c_str(), name.c_str(),
                                      type.c_str(), protocol.c_str(), nullptr) == 0) {
        avahi_entry_group_commit(state->group);
    }
}

void OnClient(AvahiClient* client, AvahiClientState s, void* data) {
    auto* state = static_cast<Mdns::State*>(data);
    if (s == AVAHI_CLIENT_S_RUNNING) {
        state->client = client;  // this may run inside avahi_client_new, before it returns
        Publish(state, client);
        if (state->browser == nullptr) {
            state->browser = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, kService, nullptr,
                                                       static_cast<AvahiLookupFlags>(0), OnBrowsed, state);
        }
    } else if (s == AVAHI_CLIENT_S_COLLISION && state->group != nullptr) {
        // Resetting empties the group but keeps it, so the next running state passes Publish's
        // empty check and adds the service again.
        avahi_entry_group_reset(state->group);
    }
}

}  // namespace

std::unique_ptr<Mdns> Mdns::Start(const kdeconnect::Identity& own, Found found, std::string* why) {
    std::unique_ptr<Mdns> mdns(new Mdns);
    mdns->state_ = std::make_unique<State>();
    State* state = mdns->state_.get();
    // Both are set before avahi_client_new, since OnClient can already use them during that call.
    state->own = own;
    state->found = std::move(found);
    state->poll = avahi_threaded_poll_new();
    if (state->poll == nullptr) {
        *why = "cannot make avahi's poll loop";
        return nullptr;
    }
    int error = 0;
    AvahiClient* client =
        avahi_client_new(avahi_threaded_poll_get(state->poll), static_cast<AvahiClientFlags>(0), OnClient, state, &error);
    if (client == nullptr) {
        *why = std::string("no avahi daemon answers (") + avahi_strerror(error) + ")";
        avahi_threaded_poll_free(state->poll);
        // With poll null the destructor returns at once, so the loop is not freed twice.
        state->poll = nullptr;
        return nullptr;
    }
    // Covers a client that is not running yet, for which OnClient has stored nothing; the thread
    // has not started, so nothing races with this write.
    state->client = client;
    if (avahi_threaded_poll_start(state->poll) < 0) {
        *why = "cannot start avahi's thread";
        return nullptr;  // the destructor frees the client and the loop
    }
    return mdns;
}

Mdns::~Mdns() {
    if (!state_ || state_->poll == nullptr) {
        return;
    }
    // Waits for the thread to end, so no callback is running during the frees below. The client
    // goes before the loop, as it still uses it.
    avahi_threaded_poll_stop(state_->poll);
    if (state_->client != nullptr) {
        avahi_client_free(state_->client);  // frees its group, browser and resolvers too
    }
    avahi_threaded_poll_free(state_->poll);
}

}  // namespace kdelink
}  // namespace farlink
