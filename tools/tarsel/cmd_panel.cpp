// tarsel panel: serves the panel's page on the loopback interface until Ctrl-C or the
// page's Quit, and stops what it runs in order before it ends.
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "base/system.h"
#include "commands.h"
#include "panel/panel_server.h"
#include "panel/panel_session.h"

namespace tarsel::tool {

namespace {
constexpr auto kTick = std::chrono::milliseconds(200);
}  // namespace

int RunPanel(const PanelOptions& options) {
    CatchStopSignals();
    panel::Session session(ParseStreamArguments);
    panel::Server server(session, panel::NewToken());
    try {
        server.Start(static_cast<unsigned short>(options.port));
    } catch (const std::runtime_error& e) {
        return CommandFailed("panel", e);
    }
    const std::string address = server.Address();
    std::printf("tarsel panel: serving on 127.0.0.1:%u; open\n    %s\n", server.port(),
                address.c_str());
    std::printf("Ctrl-C or the page's Quit ends it.\n");
    std::fflush(stdout);
    if (!options.noOpen && !OpenInBrowser(address)) {
        std::fprintf(stderr, "tarsel panel: no browser to open here; open the address above\n");
    }
    while (!StopRequested() && !server.QuitRequested()) {
        session.Tick();
        std::this_thread::sleep_for(kTick);
    }
    // The acquisition ends first, its log files closed and its sidecar written, and the
    // pages are told before the server goes.
    session.Shutdown();
    session.Tick();
    server.Stop();
    std::printf("tarsel panel: stopped\n");
    return kExitOk;
}

}  // namespace tarsel::tool
