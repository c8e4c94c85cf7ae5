// The pairing prompt: a KDE Connect device asking to pair is shown on the desktop with who
// asks (its name and id), the verification key when it is known, and Accept / Reject.
// Through the desktop's notification server where it shows buttons (notifybus::Prompts),
// else as a small window of the stand-in's toolkit (class VelmoraPairingPrompt, on the
// model desktop and so on the X server). ctl accept and reject stay; a decision by either
// road, a request that lapses or is withdrawn, closes the prompt; a second request of the
// same device replaces its prompt.
#pragma once

#include <string>

#include <log4cplus/logger.h>

#include "farlink_kdeconnect.h"

namespace velmora {
namespace host {

// The texts of a device's prompt.
struct PairingTexts {
    std::string summary;  // "Pairing request from NAME"
    std::string who;      // "NAME (ID) asks to pair with this PC." (the id alone when it has no name)
    std::string device;   // "Device id: ID", for the window's own line
    std::string key;      // "Verification key: 1a2b3c4d"; empty when the key is not known
};
PairingTexts PairingPromptTexts(const farlink::KdePairingEvent& event);

// Starts the prompts: on the session bus's notification server when useServer and it shows
// buttons, else in the toolkit's window. Before the KDE Connect transport starts; its events
// then go to OnPairingEvent.
void StartPairingPrompts(bool useServer, log4cplus::Logger log);
// A request began or ended (the transport's onPairing; any thread, with the transport's lock
// held): only queued.
void OnPairingEvent(const farlink::KdePairingEvent& event);
// After the transport has stopped: closes every prompt and ends the prompts' thread. Safe
// when not started.
void StopPairingPrompts();

}  // namespace host
}  // namespace velmora
