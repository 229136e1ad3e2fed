/*
 * Loads amp models and cabinet responses from files and passes them to the audio engine as
 * commands. A load copies the instrument state, works on the copy without the runtime lock, sends
 * the new object through the looper's port and stores the copy back. Single loads and the loads
 * named by the settings share that path. A separate check decides whether a file path may be used.
 */
#include "looper/amp.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "engine/engine_shared.hpp"
#include "engine/instrument/conv.hpp"
#include "engine/instrument/nam.hpp"
#include "engine/looper/node.hpp"
#include "looper/mod.hpp"
#include "settings_files/files.hpp"
#include "settings_files/paths.hpp"

namespace bnk::looper {

namespace fs = std::filesystem;
using Cmd = engine::looper::LooperCommand;
namespace ins = engine::instrument;

namespace {

Status send_object(LooperShared& l, Cmd::Kind kind, std::unique_ptr<engine::looper::LooperObject> object) {
    Cmd c;
    c.kind = kind;
    c.object = std::move(object);
    std::lock_guard g(l.port->lock());
    return l.port->send(std::move(c));
}

// Every model and convolver travels in its holder, even "none": the audio thread hands
// the one it replaces back in the holder it had, so it never allocates one.
Status send_model(void* ctx, std::unique_ptr<ins::AmpModel> model) {
    auto holder = std::make_unique<engine::looper::AmpModelObject>();
    holder->model = std::move(model);
    return send_object(*static_cast<LooperShared*>(ctx), Cmd::Kind::SetAmpModel, std::move(holder));
}

Status send_cab(void* ctx, std::unique_ptr<ins::Convolver> convolver) {
    auto holder = std::make_unique<engine::looper::CabinetObject>();
    holder->convolver = std::move(convolver);
    return send_object(*static_cast<LooperShared*>(ctx), Cmd::Kind::SetCab, std::move(holder));
}

// Loading takes a while: it runs on a copy of the state, outside the runtime lock, one
// load at a time.
template <class Load>
Status load_with_copy(LooperShared& looper, Load&& load) {
    // Two loads side by side would each store back a whole state, and the later would wipe out the
    // earlier one's result. This lock spans the copy, the load and the store; runtime_m is taken
    // only for the two short exchanges.
    std::lock_guard serial(looper.load_m);
    ins::InstrumentState state;
    {
        std::lock_guard g(looper.runtime_m);
        state = looper.rt.inst;
    }
    Status st = load(state);
    // The state goes back even when the load failed, so what the load recorded in it is kept.
    std::lock_guard g(looper.runtime_m);
    looper.rt.inst = std::move(state);
    return st;
}

}  // namespace

Status load_amp_model(LooperShared& looper, const std::optional<std::string>& path) {
    return load_with_copy(looper, [&](ins::InstrumentState& s) { return ins::load_model_into(s, path, send_model, &looper); });
}

Status load_cabinet(LooperShared& looper, const std::optional<std::string>& path) {
    return load_with_copy(looper, [&](ins::InstrumentState& s) { return ins::load_cab_into(s, path, send_cab, &looper); });
}

float load_named_objects(LooperShared& looper, const InstrumentSettings& settings) {
    float gain = 1.0f;
    (void)load_with_copy(looper, [&](ins::InstrumentState& s) {
        ins::apply_instrument_loads(s, settings, send_model, send_cab, &looper);
        // Read from the working copy after the loads, before that copy is moved back into the
        // runtime state.
        gain = s.normGain;
        return Status{};
    });
    return gain;
}

Status check_local_file(std::string_view setting, const std::string& path) {
    const auto refuse = [&] {
        return fail(fmt::format("{} must be a local file in the application's data folder or your home folder",
                                setting));
    };
    if (path.find("://") != std::string::npos || path.starts_with("\\\\") || path.starts_with("//")) return refuse();
    const fs::path p{path};
    if (!p.is_absolute()) return refuse();
    std::error_code ec;
    // Resolves links and "..", so a link in the home folder is judged by where it leads. A path
    // that does not exist fails here.
    const fs::path real = fs::canonical(p, ec);
    if (ec || !fs::is_regular_file(real, ec)) return refuse();
    std::vector<fs::path> roots;
    if (auto d = settings::app_data_dir()) roots.push_back(*d);
    if (const char* home = std::getenv("HOME"); home && *home) roots.emplace_back(home);
    for (const auto& r : roots) {
        const fs::path root = fs::weakly_canonical(r, ec);
        if (ec) continue;
        // For root /home/u, /home/u/amps/a.nam becomes amps/a.nam and passes, while /etc/a.nam
        // becomes ../../etc/a.nam and does not match. Comparing path parts also keeps /home/u2
        // out, which a plain text prefix would let in.
        auto rel = real.lexically_relative(root);
        if (!rel.empty() && *rel.begin() != "..") return {};
    }
    return refuse();
}

}  // namespace bnk::looper
