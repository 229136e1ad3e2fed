#pragma once
// The ambience clip as a resource of the engine's hand-over ring (kind 0): the ring item
// owns one reference to the clip, so whichever thread releases the item drops it; the
// voice block only borrows the clip while the item is installed.
#include <memory>

#include "engine/dsp/voice/mod.hpp"
#include "engine/engine_shared.hpp"

namespace bnk::engine {

inline constexpr std::uint64_t kAmbienceResource = 0;

// A kind-0 item holding the clip, or no object (the ambience is removed) for null.
inline ResourceItem ambience_resource(std::shared_ptr<const dsp::AmbienceClip> clip) {
    using Box = std::shared_ptr<const dsp::AmbienceClip>;
    if (!clip) return ResourceItem{kAmbienceResource, nullptr, nullptr};
    return ResourceItem{kAmbienceResource, new Box(std::move(clip)), [](void* o) { delete static_cast<Box*>(o); }};
}

// The clip an installed kind-0 item carries (null for none).
inline const dsp::AmbienceClip* ambience_in(const ResourceItem& item) {
    if (item.kind != kAmbienceResource || !item.object) return nullptr;
    return static_cast<const std::shared_ptr<const dsp::AmbienceClip>*>(item.object)->get();
}

}  // namespace bnk::engine
