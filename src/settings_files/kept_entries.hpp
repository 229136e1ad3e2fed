#pragma once
// The unknown entries of module files, kept between a load and the saves that follow it
// (keep_unknown_entries in lenient.hpp fills this; the atomic writer reads it).
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <memory>

namespace bnk::settings::detail {

// The entries to put back into a save of `path`: only while the file on disk is the one
// they were read from (or that an earlier save wrote with them). A file replaced or
// changed by anyone else forgets them.
std::shared_ptr<const nlohmann::json> kept_entries_for(const std::filesystem::path& path);
// After a save of `path` that carried its kept entries: the new file is theirs.
void kept_entries_saved(const std::filesystem::path& path);

}  // namespace bnk::settings::detail
