#pragma once
// VST3 plug-ins: opening a module (a bundle Name.vst3/Contents/<arch>-linux/Name.so or
// the module file itself), listing its audio effect classes and wrapping an instance
// as a LoadedPlugin (its unit for the main thread, its processor for the rack audio
// thread).
#include "plugins/host/unit.hpp"

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace bnk::plugins::host {

struct Vst3Module;

struct Vst3Class {
    std::array<std::uint8_t, 16> cid{};
    std::string name;
    std::string vendor;
    std::string version;
    std::string sub_categories;
};

// The module file inside a bundle folder: "<arch>-linux/<name>.so" under "Contents".
std::string vst3_module_file(const std::string& path);

// The library stays loaded until the process ends, also on failure.
Result<std::shared_ptr<Vst3Module>> open_vst3_module(const std::string& path);
// Classes of the category "Audio Module Class", in factory order.
std::vector<Vst3Class> list_vst3_classes(const Vst3Module& module);
// `channels` is the rack's channel count, 1 or 2.
Result<LoadedPlugin> create_vst3_plugin(const std::shared_ptr<Vst3Module>& module, const Vst3Class& cls,
                                        unsigned channels);

// A rack slot's load: the module at `path` (shared while instances of it live), the
// class whose id the 32 hexadecimal digits of `uid` name, an instance for `channels`.
Result<LoadedPlugin> load_vst3_plugin(const std::string& path, const std::string& uid, unsigned channels);

// A class id as the scan reports it: 32 upper-case hexadecimal digits.
std::string vst3_uid_text(const std::array<std::uint8_t, 16>& cid);

// Calls the plug-ins' timers and descriptor handlers that are due; main thread, from
// the event pump.
void serve_vst3_run_loop();

}  // namespace bnk::plugins::host
