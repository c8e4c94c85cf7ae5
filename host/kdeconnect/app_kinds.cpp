/*
 * Sorts a notification by its id, then by its package, so a missed-call id wins even when a clock
 * app sent it.
 */
#include "kdeconnect/app_kinds.h"

#include <algorithm>
#include <cctype>

namespace kdeconnect {

namespace {

std::string Lower(std::string text) {
    // tolower is undefined for negative values, so each char passes as unsigned.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

}  // namespace

AppKind KindOf(const std::string& id, const std::string& package) {
    const std::string lower = Lower(id);
    if (lower.find("missedcall") != std::string::npos || lower.find("missed_call") != std::string::npos) {
        return AppKind::MissedCall;
    }
    for (const char* clock : kClockPackages) {
        // Exact and case-sensitive, unlike the id match.
        if (package == clock) {
            return AppKind::Alarm;
        }
    }
    return AppKind::Plain;
}

}  // namespace kdeconnect
