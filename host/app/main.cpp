// velmora-host: the host application, scripted or live.
//
//   velmora-host --script FILE [--report FILE] [--snapshots DIR] ...   (script_run.cpp)
//   velmora-host --live [DIR] [--manual-clock] ...                      (live.cpp)
//   velmora-host ctl [DIR] COMMAND [ARGS...]                            (ctl.cpp)
//   velmora-host --version
#include <iostream>
#include <string>
#include <vector>

#include "velmora_host/live.h"
#include "velmora_host/script.h"

namespace {

// What a run without arguments says: the two ways to start, the error line last.
const char* const kStartHint =
    "usage: velmora-host --live [DIR]    the live host: phones (velmora-phone, or real ones with\n"
    "                                    --kdeconnect) and velmora-host ctl connect to it in DIR\n"
    "       velmora-host --script FILE   plays a scripted session on the manual clock, with a report\n"
    "       velmora-host --help          every option of both\n"
    "velmora-host: say which host to start: --live, or --script FILE\n";

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl") {
        return velmora::host::RunCtl(args);
    }
    if (args.empty()) {
        std::cerr << kStartHint;
        return 2;
    }
    bool help = false;
    for (const std::string& arg : args) {
        if (arg == "--version" && !help) {
            std::cout << "velmora-host " << VELMORA_VERSION << "\n";
            return 0;
        }
        help = help || arg == "--help" || arg == "-h";
        if ((arg == "--live" || arg == "--print-config") && !help) {
            return velmora::host::RunLive(args);
        }
    }
    return velmora::host::RunScripted(args);
}
