// The one door for a peer's text into a log line, a console line or a ctl answer: a
// phone's node id or name, a KDE Connect packet type, a certificate's CN, a device name.
// Whatever a peer wrote, the line stays one line, shows no terminal control, and carries
// no verification code in the clear.
#pragma once

#include <string>
#include <string_view>

namespace hostcommon {

// The text with every byte that could act on a terminal or break a line written out
// visibly: C0 controls (tab, CR and LF included) and DEL as "\x1b", C1 controls
// (U+0080-U+009F) and the line and paragraph separators (U+2028, U+2029) as "\u009b",
// and each byte that is not part of valid UTF-8 (stray continuation bytes, overlong
// forms, surrogates, past U+10FFFF, cut sequences) as "\xff". Every other character stays
// as it is, backslashes and quotes too, so a JSON text keeps its structure. Any thread.
std::string EscapePeerText(std::string_view text);

// EscapePeerText, then the verification-code mask on the escaped text (velmora_log_mask.h):
// what every peer text goes through on its way to a line. The mask reads the peer's text
// on its own, so no quote around it in the line can change how the mask reads it.
std::string PeerText(std::string_view text);

// True when the text holds a line break: CR, LF, U+0085, U+2028 or U+2029.
bool HasLineBreak(std::string_view text);
// The text with each such line break escaped as EscapePeerText writes it, the rest as it
// is: for the console and the log file, which never end a line where a message did not.
std::string EscapeLineBreaks(std::string_view text);

}  // namespace hostcommon
