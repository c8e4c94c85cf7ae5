// KDE Connect on the SDK's transport list (farlink_transport.h), between the link code of
// farlink_kdeconnect.cpp and the list: the ids of its known devices are its nodes.
#pragma once

#include "farlink_control.h"

namespace farlink {
namespace detail {

// farlink_kdeconnect.cpp: carries a message for one of its devices (or drops it with a
// line); false when the node is not one of them. Sending threads.
bool TakeForKdeConnect(const OutboundMessage& message);

// kdeconnect_route.cpp: puts KDE Connect on the list (at start) and takes it off (at stop).
void AttachKdeConnectRoute();
void DetachKdeConnectRoute();

}  // namespace detail
}  // namespace farlink
