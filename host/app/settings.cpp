#include "velmora_host/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <set>
#include <sstream>

#include <ini.h>

namespace velmora {
namespace host {

namespace {

// A line longer than this is refused rather than read in pieces.
constexpr int kMaxLine = 4096;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// true/yes/on/1 or false/no/off/0; nullopt for another text.
std::optional<bool> ParseBool(const std::string& text) {
    const std::string v = Lower(text);
    if (v == "true" || v == "yes" || v == "on" || v == "1") {
        return true;
    }
    if (v == "false" || v == "no" || v == "off" || v == "0") {
        return false;
    }
    return std::nullopt;
}

// "--kdeconnect-port" -> "kdeconnect-port", unless the row names its key.
std::string KeyOf(const Option& option) { return option.setting.empty() ? option.name.substr(2) : option.setting; }

std::string Trim(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The reader inih calls for each piece of the file: it counts lines, so that the handler
// knows the line it is called for, and marks a line too long to read whole.
struct Reader {
    std::FILE* file = nullptr;
    int line = 0;
    bool atLineStart = true;
    std::size_t length = 0;  // of the line read so far
    std::set<int> tooLong;
};

char* ReadPiece(char* buffer, int size, void* stream) {
    auto* reader = static_cast<Reader*>(stream);
    char* got = std::fgets(buffer, size, reader->file);
    if (got == nullptr) {
        return nullptr;
    }
    if (reader->atLineStart) {
        ++reader->line;
        reader->length = 0;
    }
    // inih reads a long line in growing pieces, up to its limit.
    const std::size_t n = std::strlen(buffer);
    reader->length += n;
    reader->atLineStart = n > 0 && buffer[n - 1] == '\n';
    if (!reader->atLineStart && reader->length >= static_cast<std::size_t>(kMaxLine - 1) &&
        !std::feof(reader->file)) {
        reader->tooLong.insert(reader->line);
    }
    return got;
}

// One well-formed line: the option, its text, and the command-line words it stands for.
struct Entry {
    const Option* option = nullptr;
    std::string text;
    int line = 0;
    std::vector<std::string> words;  // {"--kdeconnect-port", "1717"}; {} for a flag set false
    std::vector<std::string> items;  // a list's values
};

struct Parse {
    Reader reader;
    const std::vector<Option>* table = nullptr;
    std::map<int, std::string> errors;  // by line
    std::map<std::string, int> seen;    // key -> line
    std::vector<Entry> entries;         // in file order
};

std::string Known(const std::vector<Option>& table) {
    std::string keys;
    for (const Option& option : table) {
        if (IsSetting(option)) {
            keys += (keys.empty() ? "" : ", ") + KeyOf(option);
        }
    }
    return keys;
}

// Runs the program's own check on one setting given alone; its error line, else empty.
std::string Refusal(const ArgumentCheck& check, const std::vector<std::string>& args) {
    std::ostringstream captured;
    std::streambuf* saved = std::cerr.rdbuf(captured.rdbuf());
    std::optional<int> exit;
    try {
        exit = check(args);
    } catch (...) {
        std::cerr.rdbuf(saved);
        throw;
    }
    std::cerr.rdbuf(saved);
    if (!exit || *exit == 0) {
        return std::string();
    }
    // The last line: an option refused while being read comes after a short usage.
    std::string text = captured.str();
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    text = text.substr(text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1);
    const std::string prefix = "velmora-host: ";
    if (text.rfind(prefix, 0) == 0) {
        text = text.substr(prefix.size());
    }
    return text.empty() ? "refused" : text;
}

int OnValue(void* user, const char* section, const char* name, const char* value) {
    auto* parse = static_cast<Parse*>(user);
    const int line = parse->reader.line;
    auto fail = [&](const std::string& why) {
        parse->errors.emplace(line, why);
        return 1;  // go on: every bad line is named
    };
    if (section != nullptr && *section != '\0') {
        return fail(std::string("velmora.conf has no sections (this key is under [") + section + "])");
    }
    const std::string key = name != nullptr ? name : "";
    if (value == nullptr) {
        return fail("\"" + key + "\" is not a key = value line");
    }
    const Option* option = nullptr;
    for (const Option& row : *parse->table) {
        if (IsSetting(row) && KeyOf(row) == key) {
            option = &row;
        }
    }
    if (option == nullptr) {
        return fail("unknown setting \"" + key + "\" (the settings are " + Known(*parse->table) + ")");
    }
    if (const auto before = parse->seen.find(key); before != parse->seen.end()) {
        return fail(key + " is set twice (also on line " + std::to_string(before->second) + ")");
    }
    parse->seen.emplace(key, line);
    Entry entry{option, value, line, {option->name}, {}};
    if (option->items != nullptr) {
        // Each value as the option given once more; an empty line is an empty list.
        entry.words.clear();
        for (const std::string& item : SplitList(entry.text)) {
            entry.items.push_back(item);
            entry.words.insert(entry.words.end(), {option->name, item});
        }
    } else if (option->value == nullptr) {
        const std::optional<bool> on = ParseBool(entry.text);
        if (!on) {
            return fail(key + " takes true or false, not \"" + entry.text + "\"");
        }
        if (!*on) {
            entry.words.clear();
        }
    } else {
        if (entry.text.empty()) {
            return fail(key + " has no value (leave the line out for the default)");
        }
        entry.words.push_back(entry.text);
    }
    parse->entries.push_back(std::move(entry));
    return 1;
}

// Each value as the program's own check would take it on the command line: alone, or,
// for one that goes with others (kdeconnect-port with kdeconnect), beside the file's
// other good lines and a command line that is itself good. A refusal is named by its line.
void CheckValues(Parse* parse, const ArgumentCheck& check, const std::vector<std::string>& args) {
    std::vector<std::string> context = Refusal(check, args).empty() ? args : std::vector<std::string>();
    std::set<int> refusals;
    for (const Entry& entry : parse->entries) {
        if (!Refusal(check, entry.words).empty()) {
            refusals.insert(entry.line);
        } else {
            context.insert(context.end(), entry.words.begin(), entry.words.end());
        }
    }
    for (const Entry& entry : parse->entries) {
        if (refusals.count(entry.line) == 0) {
            continue;
        }
        std::vector<std::string> together = context;
        together.insert(together.end(), entry.words.begin(), entry.words.end());
        // Beside the others the refusal says what is wrong with the value itself.
        if (std::string besides = Refusal(check, together); !besides.empty()) {
            parse->errors.emplace(entry.line, std::move(besides));
        }
    }
}

// The options the command line gives, by name: a value option takes the next word.
std::set<std::string> GivenOnCommandLine(const std::vector<std::string>& args, const std::vector<Option>& table) {
    std::set<std::string> given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        for (const Option& option : table) {
            if (option.name == args[i]) {
                given.insert(option.name);
                if (option.value != nullptr) {
                    ++i;
                }
                break;
            }
        }
    }
    return given;
}

}  // namespace

std::string SettingsPath() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        return std::string(xdg) + "/velmora/velmora.conf";
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return std::string(home) + "/.config/velmora/velmora.conf";
    }
    return std::string();
}

bool IsSetting(const Option& option) {
    return !option.help.empty() && option.name.rfind("--", 0) == 0 && option.name != "--live" &&
           option.name != "--manual-clock" && option.name != "--print-config";
}

std::optional<int> LoadSettings(const std::string& path, const std::vector<std::string>& args,
                                const std::vector<Option>& table, const ArgumentCheck& check,
                                SettingsOrigin* origin, std::ostream& errors) {
    origin->path = path;
    for (const std::string& arg : args) {
        if (arg == "--help" || arg == "-h") {
            return std::nullopt;
        }
    }
    for (const std::string& name : GivenOnCommandLine(args, table)) {
        origin->from[name] = "command line";
    }
    if (path.empty()) {
        return std::nullopt;
    }
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        errors << "velmora-host: cannot read the settings " << path << ": " << std::strerror(errno) << "\n";
        return 2;
    }
    struct stat st {};
    if (::fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fclose(file);
        errors << "velmora-host: the settings " << path << " are not a file\n";
        return 2;
    }
    origin->exists = true;
    // Debian's inih takes its options at run time: lines that start with a space are lines
    // of their own, a line without "=" reaches the handler (to be named), long lines are
    // read whole up to kMaxLine.
    ini_allow_multiline = false;
    ini_allow_no_value = true;
    ini_use_stack = false;
    ini_allow_realloc = true;
    ini_max_line = kMaxLine;
    Parse parse;
    parse.reader.file = file;
    parse.table = &table;
    const int result = ini_parse_stream(ReadPiece, &parse.reader, OnValue, &parse);
    const bool readError = std::ferror(file) != 0;
    std::fclose(file);
    for (const int line : parse.reader.tooLong) {
        parse.errors[line] = "the line is longer than " + std::to_string(kMaxLine - 3) + " bytes";
    }
    if (result > 0 && parse.errors.count(result) == 0) {
        parse.errors.emplace(result, "not a key = value line");  // e.g. an unclosed [section
    } else if (result < 0 || readError) {
        errors << "velmora-host: cannot read the settings " << path << "\n";
        return 2;
    }
    CheckValues(&parse, check, args);
    if (!parse.errors.empty()) {
        for (const auto& [line, why] : parse.errors) {
            errors << "velmora-host: " << path << ":" << line << ": error: " << why << "\n";
        }
        errors << "velmora-host: " << path << " has " << parse.errors.size()
               << " bad line(s); the host did not start\n";
        return 2;
    }
    for (const Entry& entry : parse.entries) {
        if (entry.option->items != nullptr) {
            entry.option->items->insert(entry.option->items->end(), entry.items.begin(), entry.items.end());
            const auto given = origin->from.find(entry.option->name);
            const std::string here = path + ":" + std::to_string(entry.line);
            if (given != origin->from.end()) {
                given->second = here + " and the command line";  // a list takes both
            } else {
                origin->from.emplace(entry.option->name, here);
            }
            continue;
        }
        if (entry.option->value != nullptr) {
            *entry.option->value = entry.text;
        } else if (entry.option->flag != nullptr) {
            *entry.option->flag = *ParseBool(entry.text);
        }
        origin->from.emplace(entry.option->name, path + ":" + std::to_string(entry.line));
    }
    return std::nullopt;
}

std::string DescribeSettings(const std::vector<Option>& table, const SettingsOrigin& origin) {
    std::ostringstream out;
    out << "# velmora-host --live: the settings in force (the command line wins over the file)\n"
        << "# file: " << (origin.path.empty() ? "(none: neither XDG_CONFIG_HOME nor HOME is set)" : origin.path)
        << (origin.exists || origin.path.empty() ? "" : " (not there)") << "\n";
    for (const Option& option : table) {
        if (!IsSetting(option)) {
            continue;
        }
        const auto from = origin.from.find(option.name);
        const bool list = option.items != nullptr;
        const bool flag = !list && option.value == nullptr;
        std::string value;
        if (list) {
            value = JoinList(*option.items);
        } else {
            value = flag ? (option.flag != nullptr && *option.flag ? "true" : "false") : *option.value;
        }
        if (from == origin.from.end() && (flag ? value == "false" : value.empty())) {
            out << "# " << KeyOf(option) << " = (default) " << option.help << "\n";
        } else {
            out << KeyOf(option) << " = " << value << "  ; "
                << (from == origin.from.end() ? "default" : from->second) << "\n";
        }
    }
    return out.str();
}

std::vector<std::string> SplitList(const std::string& text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = text.find(',', start);
        const std::string item = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!item.empty()) {
            items.push_back(item);
        }
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return items;
}

std::string JoinList(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

namespace {

// One line of a settings file as inih reads it: its key, where its value starts and ends
// (before a " ;" comment), or no key for a comment, a blank line or a section.
struct LineParts {
    bool keyed = false;
    std::string key;
    std::size_t valueStart = 0, valueEnd = 0;
};

LineParts SplitLine(const std::string& line, bool first) {
    LineParts parts;
    std::size_t i = 0;
    if (first && line.rfind("\xEF\xBB\xBF", 0) == 0) {
        i = 3;  // a byte-order mark
    }
    i = line.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos || line[i] == ';' || line[i] == '#' || line[i] == '[') {
        return parts;
    }
    const std::size_t separator = line.find_first_of("=:", i);
    if (separator == std::string::npos) {
        return parts;
    }
    parts.keyed = true;
    parts.key = Trim(line.substr(i, separator - i));
    std::size_t end = line.find_first_of("\r\n", separator);
    end = end == std::string::npos ? line.size() : end;
    for (std::size_t c = separator + 1; c < end; ++c) {
        if (line[c] == ';' && (line[c - 1] == ' ' || line[c - 1] == '\t')) {
            end = c - 1;
            break;
        }
    }
    while (end > separator + 1 && (line[end - 1] == ' ' || line[end - 1] == '\t')) {
        --end;  // the spaces before a comment stay with it
    }
    parts.valueStart = separator + 1;
    parts.valueEnd = end;
    return parts;
}

// The file's lines, each with its line end.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end + 1 - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// The whole file; nullopt when it is not there; false with *why when it cannot be read.
bool ReadWhole(const std::string& path, std::optional<std::string>* text, std::string* why) {
    std::FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        if (errno == ENOENT) {
            text->reset();
            return true;
        }
        *why = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string all;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
        all.append(buffer, n);
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        *why = "cannot read " + path;
        return false;
    }
    *text = std::move(all);
    return true;
}

// The file a write goes to: a link's target, so a settings file kept elsewhere and linked
// (a dotfiles folder) stays where it is.
std::string WriteTarget(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        return path;
    }
    std::string target(real);
    std::free(real);
    return target;
}

}  // namespace

bool ReadSettingLine(const std::string& path, const std::string& key, SettingLine* found, std::string* why) {
    *found = SettingLine();
    std::optional<std::string> text;
    if (!ReadWhole(path, &text, why)) {
        return false;
    }
    if (!text) {
        return true;
    }
    const std::vector<std::string> lines = Lines(*text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        const LineParts parts = SplitLine(lines[n], n == 0);
        if (parts.keyed && parts.key == key) {
            found->line = static_cast<int>(n + 1);
            found->value = Trim(lines[n].substr(parts.valueStart, parts.valueEnd - parts.valueStart));
            return true;
        }
    }
    return true;
}

bool WriteSetting(const std::string& path, const std::string& key, const std::string& value, std::string* why) {
    const std::string wanted = value.empty() ? key + " =" : key + " = " + value;
    if (wanted.size() > static_cast<std::size_t>(kMaxLine - 3)) {
        *why = "the line \"" + key + " = ...\" would be longer than " + std::to_string(kMaxLine - 3) +
               " bytes, the most a line of " + path + " may have";
        return false;
    }
    const std::string target = WriteTarget(path);
    std::optional<std::string> text;
    if (!ReadWhole(target, &text, why)) {
        return false;
    }
    std::string out;
    bool replaced = false;
    if (text) {
        const std::vector<std::string> lines = Lines(*text);
        for (std::size_t n = 0; n < lines.size(); ++n) {
            const LineParts parts = SplitLine(lines[n], n == 0);
            if (!replaced && parts.keyed && parts.key == key) {
                // The key's line anew; its comment after " ;" and its line end stay.
                const std::size_t lead = n == 0 && lines[n].rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
                out += lines[n].substr(0, lead) + wanted + lines[n].substr(parts.valueEnd);
                replaced = true;
            } else {
                out += lines[n];
            }
        }
    }
    if (!replaced) {
        if (!out.empty() && out.back() != '\n') {
            out += '\n';
        }
        out += wanted + "\n";
    }
    // The folder as the host makes its others: the user's alone.
    const std::size_t slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash);
    for (std::size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1)) {
        ::mkdir(folder.substr(0, at).c_str(), 0700);  // a part that is there stays as it is
    }
    ::mkdir(folder.c_str(), 0700);
    struct stat before {};
    const mode_t mode = ::stat(target.c_str(), &before) == 0 ? (before.st_mode & 07777) : 0600;
    std::string temporary = target + ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0) {
        *why = "cannot write " + target + ": " + std::strerror(errno);
        return false;
    }
    temporary = name.data();
    bool ok = ::fchmod(fd, mode) == 0;
    for (std::size_t done = 0; ok && done < out.size();) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    const int error = errno;
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int saved = ok ? errno : error;
        ::unlink(temporary.c_str());
        *why = "cannot write " + target + ": " + std::strerror(saved);
        return false;
    }
    return true;
}

}  // namespace host
}  // namespace velmora
