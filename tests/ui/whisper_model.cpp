// Writes the stand-in speech model of tests/takes/scripted_whisper_model.hpp for the browser
// tests: whisper_model FILE BYTES FROM_S TO_S WORD... (BYTES 0: no padding).
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "takes/scripted_whisper_model.hpp"

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s FILE BYTES FROM_S TO_S WORD...\n", argv[0]);
        return 2;
    }
    try {
        bnk::takes::test::write_scripted_whisper_model(argv[1], std::vector<std::string>(argv + 5, argv + argc),
                                                       std::atof(argv[3]), std::atof(argv[4]),
                                                       std::strtoull(argv[2], nullptr, 10));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
