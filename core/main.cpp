// Entry point: command line, canonical executable path, the one core object, exit status.
#include <wx/init.h>

#include <boost/filesystem.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "core/dvrcore.h"
#include "core/fault_report.h"
#include "core/stop_signals.h"
#include "core/thread_role.h"
#include "logging/log.h"

namespace {

struct CommandLine {
    bool help = false;
    int pipe = -1;
};

CommandLine ScanCommandLine(int argc, char** argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            if (arg[1] == 'h') {
                line.help = true;
                return line;
            }
            continue;
        }
        line.pipe = static_cast<int>(std::strtol(arg, nullptr, 10));
        return line;
    }
    return line;
}

}  // namespace

int main(int argc, char** argv) {
    // Until the signal set has them, a stop signal must wait rather than end the process.
    HoldStopSignals();
    const CommandLine line = ScanCommandLine(argc, argv);
    if (line.help) {
        std::fprintf(stderr, "core version %s\n", CoreVersion());
        std::fprintf(stderr, "Usage: %s <pipe>\n", argc > 0 && argv[0] ? argv[0] : "dvrcore");
        return 0;
    }

    wxInitialize();
    ThreadRoleScope mainThread(ThreadRole::Main);

    boost::system::error_code error;
    const boost::filesystem::path exe = boost::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        std::fputs("failed to find canonical path\n", stderr);
        return 1;
    }

    int status = 0;
    {
        auto core = std::make_unique<dvrcore>(exe.string());
        if (!core->Initialize(line.pipe)) {
            std::fputs("failed to initialize core\n", stderr);
            status = 2;
        } else {
            try {
                // Before any plugin is loaded, with the identity the files are made under.
                FaultReportScope faultReport(CoreVersion());
                core->Start();
            } catch (const boost::system::system_error& failure) {
                // Only start-up steps throw (a stop signal that cannot be installed).
                CoreLog(LogCritical, "failed to start core: %s", failure.what());
                status = 2;
            }
        }
    }
    if (status == 0) wxUninitialize();
    return status;
}
