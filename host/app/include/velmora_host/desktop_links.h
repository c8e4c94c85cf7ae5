// What the live host adds on top of the desktop's real parts: tips reach the notification
// server so that each notification is shown to the user once, and the desktop's
// do-not-disturb puts the host in no-disturb. See host/app/README.md.
#pragma once

#include <memory>
#include <string>

#include <log4cplus/logger.h>

#include "notifybus.h"

namespace velmora {
namespace host {

// From now on each tip goes to sender by its road (notifybus::RoadFor): a banner only for
// a new notification handed to the open message center, else the server's quiet form, or
// nothing. sender must outlive StopTipRoads. Call before the plug-in shows anything.
void StartTipRoads(notifybus::Sender* sender, log4cplus::Logger log);
void StopTipRoads();

// Watches the desktop's do-not-disturb: while it lasts the host's feature-conflict type is
// 2 (no-disturb), then the type from before, unless something else changed it meanwhile.
// Null with *why when there is no session bus to watch on.
std::unique_ptr<notifybus::DndWatcher> FollowDesktopDnd(log4cplus::Logger log, std::string* why);

}  // namespace host
}  // namespace velmora
