// A program that updates itself and starts again, as the real one does after an
// update: "--update <new build>" renames the new build over this program's file,
// then starts the installed program with "--after"; "--autostart" writes the
// start-at-login entry and prints its Exec line; otherwise it prints "old", the start
// command it would write and whether the launcher's variable is still in its environment.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop.hpp"
#include "platform/own_program.hpp"

int main(int argc, char** argv) {
    // As the program does before main.
    (void)bnk::platform::start_program();
    const auto& self = bnk::platform::installed_program();
    if (argc == 3 && std::string_view(argv[1]) == "--update") {
        if (std::rename(argv[2], self.c_str()) != 0) return 2;
        const std::vector<std::string> args = {self.string(), "--after"};
        bnk::platform::exec_installed_program(args);
        return 3;
    }
    if (argc == 2 && std::string_view(argv[1]) == "--autostart") {
        auto desktop = bnk::platform::make_linux_desktop();
        desktop->set_autostart_args("--minimized");
        if (!desktop->set_autostart(true)) return 4;
        std::ifstream in(std::string(std::getenv("XDG_CONFIG_HOME")) + "/autostart/brannock.desktop");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("Exec=")) std::printf("%s\n", line.c_str());
        return 0;
    }
    const char* env = std::getenv(bnk::platform::kLauncherVariable);
    std::printf("old%s start=%s env=%s\n", argc > 1 ? (std::string(" ") + argv[1]).c_str() : "",
                bnk::platform::start_program().c_str(), env ? env : "-");
    return 0;
}
