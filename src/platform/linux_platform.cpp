#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/platform.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::platform {

namespace {
// The real machine. Its facilities arrive with their backends; until then it offers
// the real clock.
class LinuxPlatform final : public Platform {
public:
    LinuxPlatform()
        : clock_(clock_ptr()),
          audio_(make_unavailable_audio("audio devices on Linux arrive with the PulseAudio backend, "
                                        "which this build does not have yet")) {}
    Kind kind() const override { return Kind::Linux; }
    Clock& clock() override { return *clock_; }
    AudioSystem& audio() override { return *audio_; }
    std::shared_ptr<AudioSystem> audio_ptr() override { return audio_; }
    Desktop& desktop() override { return *desktop_; }

private:
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<AudioSystem> audio_;
    std::shared_ptr<Desktop> desktop_ = make_linux_desktop();
};
}  // namespace

std::shared_ptr<Platform> make_platform(Kind kind) {
    if (kind == Kind::Linux) return std::make_shared<LinuxPlatform>();
    return std::make_shared<sim::SimPlatform>(false);
}

}  // namespace bnk::platform
