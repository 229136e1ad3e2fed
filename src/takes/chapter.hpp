#pragma once
// One chapter of a take's transcript: its start in seconds, its title, and why it was
// suggested (empty for the user's own chapters).
#include <string>

namespace bnk::takes {

struct Chapter {
    double t = 0.0;
    std::string title;
    std::string why;
};

}  // namespace bnk::takes
