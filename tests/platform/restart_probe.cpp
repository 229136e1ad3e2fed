// A program that updates itself and starts again, as the real one does after an
// update: "--update <new build>" renames the new build over this program's file,
// then starts the installed program with "--after"; otherwise it prints "old".
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/own_program.hpp"

int main(int argc, char** argv) {
    const auto& self = bnk::platform::installed_program();
    if (argc == 3 && std::string_view(argv[1]) == "--update") {
        if (std::rename(argv[2], self.c_str()) != 0) return 2;
        const std::vector<std::string> args = {self.string(), "--after"};
        bnk::platform::exec_installed_program(args);
        return 3;
    }
    std::printf("old%s\n", argc > 1 ? (std::string(" ") + argv[1]).c_str() : "");
    return 0;
}
