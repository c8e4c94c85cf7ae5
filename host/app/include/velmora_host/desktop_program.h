// What the live host needs to run as a desktop program started at login: a private folder
// for its log files, and an exit status that tells the session's service manager the
// desktop is gone (nothing to restart for).
#pragma once

#include <string>

namespace velmora {
namespace host {

// The live host ended because its X display went away (the session ended). The systemd
// user unit takes it as success and does not restart (SuccessExitStatus,
// RestartPreventExitStatus).
constexpr int kExitDisplayGone = 3;

// $XDG_STATE_HOME/velmora, else ~/.local/state/velmora; empty when neither an absolute
// XDG_STATE_HOME nor an absolute HOME is set.
std::string LogFolder();

// The live host's files hold message texts and typed replies: from here on every file the
// process makes is its user's alone (umask 077). Makes `folder` and its missing parents
// (0700), makes the folder 0700 and its files 0600 when they were open to others, and
// makes it the current folder, where the log file (velmora-host.log, relative in the
// shipped logging configuration) and the plug-in's debug file (jsonData.log) are written.
// False with the reason when the folder cannot be made, is not the user's, or cannot be
// written; then the current folder is `fallback` (the private live folder), so that the
// debug file never lands in the folder the host was started from.
bool UseLogFolder(const std::string& folder, const std::string& fallback, std::string* why);

// `path` made absolute against the current folder (unchanged when it already is).
std::string AbsolutePath(const std::string& path);

}  // namespace host
}  // namespace velmora
