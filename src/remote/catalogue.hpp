#pragma once
// The fixed list of actions the dispatcher accepts: the catalogue rows that "commands"
// lists (name, a one-line argument description and a summary), and the names it
// accepts without listing them.
#include <array>
#include <span>
#include <string_view>

namespace bnk::remote {

struct CatalogueRow {
    std::string_view name;
    std::string_view args;
    std::string_view summary;
};

extern const std::array<CatalogueRow, 207> API_ACTION_CATALOGUE;
std::span<const std::string_view> hidden_action_names();

}  // namespace bnk::remote
