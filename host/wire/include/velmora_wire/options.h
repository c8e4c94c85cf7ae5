// Command-line options of the host programs: named options that take a value
// ("--report FILE"), flags ("--manual-clock") and whole numbers. Header-only.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace velmora {
namespace host {

// One row of a program's option table. A new option is one row; its usage line comes
// from the row (OptionsHelp).
struct Option {
    std::string name;       // "--report"
    std::string* value;     // filled from the next argument; null for a flag
    bool* flag = nullptr;   // set when the flag is given; may be null for a flag to ignore
    std::string valueName;  // "FILE" in the usage line; empty for a flag
    std::string help;       // the usage line's text; empty: not listed
};

// What parsing decided: go on, or end the program with exitCode (0 after --help).
struct ParseResult {
    bool proceed = true;
    int exitCode = 0;
};

// Parses args (without the program's own name). --help/-h prints the usage to stdout; an
// unknown argument or a missing value is named on stderr, followed by the usage, exit 2.
// With `positional`, arguments that do not start with '-' are collected there instead.
inline ParseResult ParseOptions(const std::string& program, const std::vector<std::string>& args,
                                const std::vector<Option>& options, const std::function<void(std::ostream&)>& usage,
                                std::vector<std::string>* positional = nullptr) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return {false, 0};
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
            std::cerr << program << ": unknown argument \"" << arg << "\"\n";
            usage(std::cerr);
            return {false, 2};
        }
        if (match->value == nullptr) {
            if (match->flag != nullptr) {
                *match->flag = true;
            }
            continue;
        }
        if (i + 1 >= args.size()) {
            std::cerr << program << ": " << arg << " needs a value\n";
            return {false, 2};
        }
        *match->value = args[++i];
    }
    return {};
}

// The usage lines of the options that have a help text: "  --report FILE     text".
inline std::string OptionsHelp(const std::vector<Option>& options) {
    constexpr std::size_t kWidth = 18;
    std::string text;
    for (const Option& option : options) {
        if (option.help.empty()) {
            continue;
        }
        std::string form = option.name + (option.valueName.empty() ? "" : " " + option.valueName);
        form += form.size() + 1 < kWidth ? std::string(kWidth - form.size(), ' ') : "  ";
        text += "  " + form + option.help + "\n";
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
