// The live host's settings file, velmora.conf: one "key = value" line per option of the
// live host's option table, so that every option (and every one added later) is a setting
// by itself. The key is the option's name without its "--" ("kdeconnect-port = 1717"); a
// flag takes true or false (also yes/no, on/off, 1/0). Lines starting with # or ; are
// comments, and so is what follows " ;" on a line. A list (a repeatable option) is one
// line of values separated by commas, under the key its row names (muted-apps); on the
// command line it adds to the file's. Read with inih (libinih). The command line wins over
// the file.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "velmora_wire/options.h"

namespace velmora {
namespace host {

// $XDG_CONFIG_HOME/velmora/velmora.conf, else ~/.config/velmora/velmora.conf; empty when
// neither an absolute XDG_CONFIG_HOME nor an absolute HOME is set.
std::string SettingsPath();

// Whether a row of the option table is a setting: it has a help text and is not one of the
// rows that make no sense in a file (the mode, the test clock, --print-config).
bool IsSetting(const Option& option);

// Where each setting in force came from.
struct SettingsOrigin {
    std::string path;     // the file read (empty: none could be named)
    bool exists = false;  // the file was there and was read
    // by option name ("--kdeconnect-port"): "PATH:LINE" or "command line"; absent: default
    std::map<std::string, std::string> from;
};

// Checks a command line of the live host's own options on scratch values: nullopt when
// they would be taken, else the exit status (its error line written to std::cerr). Each
// line of the file is checked so, alone, and its error named by the file and line.
using ArgumentCheck = std::function<std::optional<int>(const std::vector<std::string>& args)>;

// Reads the file at `path` into the table's values, before the command line is parsed
// over them, and notes which options the command line `args` gives. A missing file is no
// error. A bad line (not key = value, an unknown key, a flag that is not true or false, a
// key given twice, an empty value, a value `check` refuses) is named on `errors` as
// "velmora-host: PATH:LINE: error: ..."; then the answer is exit status 2 and nothing
// should start. With --help among args the file is not read.
std::optional<int> LoadSettings(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<Option>& table, const ArgumentCheck& check,
                                SettingsOrigin* origin, std::ostream& errors);

// The settings in force as a file velmora.conf could hold: each set one as "key = value"
// and, after " ; ", where it came from; each default one as a comment with its help text.
std::string DescribeSettings(const std::vector<Option>& table, const SettingsOrigin& origin);

// A list setting's values: split at commas, each trimmed, empty ones left out; and back.
std::vector<std::string> SplitList(const std::string& text);
std::string JoinList(const std::vector<std::string>& items);

// The line of `key` in a settings file, for a program that keeps a setting there itself.
struct SettingLine {
    int line = 0;       // 0: the file (or the key in it) is not there
    std::string value;  // trimmed, without a " ;" comment
};
// Finds the first line of `key` in the file at `path` as it is now (a missing file has
// none). False, with *why, when the file cannot be read.
bool ReadSettingLine(const std::string& path, const std::string& key, SettingLine* found, std::string* why);
// Puts "key = value" in place of the key's first line, keeping what follows " ;" on it and
// every other byte of the file, or appends it; makes the file (0600, its folder 0700) when
// missing. The new file is written beside the old one and renamed over it, with the old
// one's mode; a link is followed, so the file it names is the one rewritten. False, with
// *why, when it cannot be written or the line would be too long for the reader.
bool WriteSetting(const std::string& path, const std::string& key, const std::string& value, std::string* why);

}  // namespace host
}  // namespace velmora
