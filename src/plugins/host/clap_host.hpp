#pragma once
// CLAP plug-ins: opening a file, listing its plug-ins and wrapping an instance as a
// LoadedPlugin (its unit for the main thread, its processor for the rack audio thread).
#include "plugins/host/unit.hpp"

#include <memory>
#include <string>
#include <vector>

namespace bnk::plugins::host {

struct ClapModule;

struct ClapDescriptor {
    std::string id;
    std::string name;
    std::string vendor;
    std::string version;
    std::string features;  // joined with "|"
};

// Opens a .clap file; the library stays loaded until the process ends, also on failure.
Result<std::shared_ptr<ClapModule>> open_clap_module(const std::string& path);
std::vector<ClapDescriptor> list_clap_plugins(const ClapModule& module);
Result<LoadedPlugin> create_clap_plugin(const std::shared_ptr<ClapModule>& module, const ClapDescriptor& descriptor);

// A rack slot's load: the file is opened once per process (its entry is initialised
// once), then the plug-in with the descriptor id `uid` is created.
Result<LoadedPlugin> load_clap_plugin(const std::string& path, const std::string& uid);

// The thread the rack audio thread marks itself as; the CLAP thread check asks it.
void mark_rack_audio_thread();
bool on_rack_audio_thread();

}  // namespace bnk::plugins::host
