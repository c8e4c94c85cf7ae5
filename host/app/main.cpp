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

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (!args.empty() && args[0] == "ctl") {
        return velmora::host::RunCtl(args);
    }
    bool help = false;
    for (const std::string& arg : args) {
        if (arg == "--version" && !help) {
            std::cout << "velmora-host " << VELMORA_VERSION << "\n";
            return 0;
        }
        help = help || arg == "--help" || arg == "-h";
        if (arg == "--live" && !help) {
            return velmora::host::RunLive(args);
        }
    }
    return velmora::host::RunScripted(args);
}
