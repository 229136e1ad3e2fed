#include "lib/entry.hpp"

#include <cstdlib>

namespace bnk::lib {
[[noreturn]] void run(int, char**) { std::exit(0); }
}
