#pragma once
// The tune, vocal, space and mix stages of the render driver, built from the steps, and
// their installation in the running program.
#include "sing/render/mod.hpp"

namespace bnk::shell {
class App;
}

namespace bnk::sing::render {

RenderStages song_render_stages();

// Installs the stages (a render refuses until then) and points the producer's advice at
// the producer's endpoint when the producer runs.
void start_module(shell::App& app);

}  // namespace bnk::sing::render
