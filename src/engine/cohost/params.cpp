#include "engine/cohost/params.hpp"

namespace bnk::engine::cohost {

DspParams strip_dsp_params(const CohostMic& mic) {
    EngineParams p;
    p.hpf = mic.hpf;
    p.denoise.enabled = mic.denoise.enabled;
    p.denoise.strength = mic.denoise.strength;
    p.denoise.model = "rnnoise";
    p.gate = mic.gate;
    p.gain = mic.gain;
    p.eq = mic.eq;
    p.compressor = mic.compressor;
    p.deesser = mic.deesser;
    p.limiter.enabled = false;
    DspParams b = build_dsp_params(p);
    b.chain.muted = false;
    b.chain.bypass = false;
    b.voice.enabled = false;
    b.chain.limiter_on = false;
    return b;
}

}  // namespace bnk::engine::cohost
