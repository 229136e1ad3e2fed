#pragma once
// The instrument's amp model and cabinet response: read, loaded and handed to the engine.
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace bnk::looper {

class LooperShared;

// None unloads. Texts: "Could not read {}: {}", "{}: {}" (path, loader text), the busy text.
Status load_amp_model(LooperShared& looper, const std::optional<std::string>& path);
Status load_cabinet(LooperShared& looper, const std::optional<std::string>& path);
// The model's name: the file name without its last extension (".nam" keeps its name).
std::string model_name(std::string_view path);
// Files named from the control API or automation must be local files inside the
// application-data folder or the user's home folder.
Status check_local_file(std::string_view setting, const std::string& path);

}  // namespace bnk::looper
