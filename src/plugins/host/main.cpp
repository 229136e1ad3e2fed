#include "plugins/host/host_main.hpp"

#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    int code = bnk::plugins::host::host_main(args);
    // The input thread may still be blocked reading standard input: end at once.
    std::_Exit(code);
}
