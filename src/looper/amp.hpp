#pragma once
// The instrument's amp model and cabinet response: read, loaded and handed to the engine.
#include <optional>
#include <string>
#include <string_view>

#include "looper/settings.hpp"
#include "result.hpp"

namespace bnk::looper {

class LooperShared;

// None unloads. Texts: "Could not read {}: {}", "{}: {}" (path, loader text), the busy text.
Status load_amp_model(LooperShared& looper, const std::optional<std::string>& path);
Status load_cabinet(LooperShared& looper, const std::optional<std::string>& path);
// The apply step's loads of the model and response the settings name (a failure becomes
// the state's error; what plays stays). Answers the loaded model's normalisation gain.
float load_named_objects(LooperShared& looper, const InstrumentSettings& settings);
// Files named from the control API or automation must be local files inside the
// application-data folder or the user's home folder.
Status check_local_file(std::string_view setting, const std::string& path);

}  // namespace bnk::looper
