#pragma once

namespace bnk::lib {
// Decides between the windowless modes and the normal start; never returns.
[[noreturn]] void run(int argc, char** argv);
}
