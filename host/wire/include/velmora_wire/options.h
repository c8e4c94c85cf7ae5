// Command-line options of the host programs: named options that take a value
// ("--report FILE"), flags ("--manual-clock") and whole numbers. Header-only.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace velmora {
namespace host {

// One row of a program's option table. A new option is one row; its usage line comes
// from the row (OptionsHelp), and so does its entry in the program's man page, which is
// made from --help at build time.
struct Option {
    std::string name;       // "--report"
    std::string* value;     // filled from the next argument; null for a flag
    bool* flag = nullptr;   // set when the flag is given; may be null for a flag to ignore
    std::string valueName;  // "FILE" in the usage line; empty for a flag
    std::string help;       // the usage line's text; empty: not listed
    // Called each time the option is given, with its value (a flag: empty), after value
    // and flag are filled: for an option that repeats or belongs to the one before it.
    // A non-empty answer is what is wrong, and reading stops there.
    std::function<std::string(const std::string& value)> given = nullptr;
    // A list: each time the option is given, its value is appended here. A settings file
    // gives the whole list on one line, its values separated by commas.
    std::vector<std::string>* items = nullptr;
    // Its key in a settings file; empty: the name without its "--".
    std::string setting = "";

    // An option takes the next argument when it fills a value or a list or names one.
    bool TakesValue() const { return value != nullptr || items != nullptr || !valueName.empty(); }
};

// What reading the arguments came to.
struct OptionWords {
    bool help = false;  // --help or -h came before anything wrong
    std::string error;  // what is wrong; empty when nothing is
};

// Reads args against the table, in order, up to the first --help/-h or the first fault.
// With `positional`, arguments that do not start with '-' are collected there; without,
// they are unexpected. An unknown option is named as `unknown <what> "--ARG"`.
inline OptionWords ReadOptions(const std::vector<std::string>& args, const std::vector<Option>& options,
                               std::vector<std::string>* positional = nullptr, const std::string& what = "option") {
    OptionWords words;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            words.help = true;
            return words;
        }
        const Option* match = nullptr;
        for (const Option& option : options) {
            if (option.name == arg) {
                match = &option;
                break;
            }
        }
        if (match == nullptr && positional != nullptr && (arg.empty() || arg[0] != '-')) {
            positional->push_back(arg);
            continue;
        }
        if (match == nullptr) {
            words.error = (!arg.empty() && arg[0] == '-' ? "unknown " + what : std::string("unexpected argument")) +
                          " \"" + arg + "\"";
            return words;
        }
        std::string value;
        if (match->TakesValue()) {
            if (i + 1 >= args.size()) {
                words.error = arg + " needs a value";
                return words;
            }
            value = args[++i];
            if (match->value != nullptr) {
                *match->value = value;
            }
            if (match->items != nullptr) {
                match->items->push_back(value);
            }
        } else if (match->flag != nullptr) {
            *match->flag = true;
        }
        if (match->given) {
            words.error = match->given(value);
            if (!words.error.empty()) {
                return words;
            }
        }
    }
    return words;
}

// The short form of a usage: its first paragraph (the "usage:" lines up to the first
// blank line), which stands above an error line instead of the whole help.
inline std::string ShortUsage(const std::function<void(std::ostream&)>& usage) {
    std::ostringstream text;
    usage(text);
    const std::string all = text.str();
    const std::size_t blank = all.find("\n\n");
    return blank == std::string::npos ? all.substr(0, all.find('\n') + 1) : all.substr(0, blank + 1);
}

// What a program says about bad arguments, on stderr: the short usage, where the whole
// help is (helpCommand, default "PROGRAM --help"), and the one error line last, where
// the eye lands.
inline void SayBadArguments(const std::string& program, const std::string& error,
                            const std::function<void(std::ostream&)>& usage, const std::string& helpCommand = "") {
    std::cerr << ShortUsage(usage) << "(" << (helpCommand.empty() ? program + " --help" : helpCommand)
              << " shows every option)\n"
              << program << ": " << error << "\n";
}

// What parsing decided: go on, or end the program with exitCode (0 after --help).
struct ParseResult {
    bool proceed = true;
    int exitCode = 0;
};

// Parses args (without the program's own name). --help/-h prints the usage to stdout; an
// unknown option, an unexpected argument or a missing value is named on stderr after the short usage, exit 2.
// With `positional`, arguments that do not start with '-' are collected there instead.
inline ParseResult ParseOptions(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<Option>& options, const std::function<void(std::ostream&)>& usage,
                                std::vector<std::string>* positional = nullptr) {
    const OptionWords words = ReadOptions(args, options, positional);
    if (words.help) {
        usage(std::cout);
        return {false, 0};
    }
    if (!words.error.empty()) {
        SayBadArguments(program, words.error, usage);
        return {false, 2};
    }
    return {};
}

// Where a sub-command's words begin: at the first positional argument that isCommand
// accepts, or at the positional one after `leading` others (a folder before the
// command); args.size() when there is none. Options before it and their values are
// skipped by the table, so "--node notify" is a value, not a command.
inline std::size_t FindCommand(const std::vector<std::string>& args, const std::vector<Option>& options,
                               std::size_t leading, const std::function<bool(const std::string&)>& isCommand) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (!arg.empty() && arg[0] == '-') {
            for (const Option& option : options) {
                if (option.name == arg && option.TakesValue()) {
                    ++i;
                    break;
                }
            }
            continue;
        }
        if (isCommand(arg) || seen == leading) {
            return i;
        }
        ++seen;
    }
    return args.size();
}

// The usage lines of the options that have a help text: "  --report FILE     text",
// `indent` spaces in, the text `width` columns after that (two spaces after a long form).
inline std::string OptionsHelp(const std::vector<Option>& options, std::size_t indent = 2, std::size_t width = 18) {
    std::string text;
    for (const Option& option : options) {
        if (option.help.empty()) {
            continue;
        }
        std::string form = option.name + (option.valueName.empty() ? "" : " " + option.valueName);
        form += form.size() + 1 < width ? std::string(width - form.size(), ' ') : "  ";
        text += std::string(indent, ' ') + form + option.help + "\n";
    }
    return text;
}

// A whole decimal number from low to high, nothing else in the text; false otherwise.
inline bool ParseWholeNumber(const std::string& text, long long low, long long high, long long* value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || v < low || v > high) {
        return false;
    }
    *value = v;
    return true;
}

}  // namespace host
}  // namespace velmora
