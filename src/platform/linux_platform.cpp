/*
 * Assembles the Linux machine from its services and picks between it and the simulated one. The
 * platform owns or shares each service and hands out references, which stay valid while the
 * platform lives. The two factories differ in the audio system: one creates it with default
 * options, the other takes the caller's.
 */
#include "platform/audio.hpp"
#include "platform/desktop.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux_machine.hpp"
#include "platform/platform.hpp"
#include "platform/services.hpp"
#include "platform/sim/sim_platform.hpp"

namespace bnk::platform {

namespace {
// The real machine: the real clock, the sound server's audio, the desktop.
class LinuxPlatform final : public Platform {
public:
    LinuxPlatform()
        : clock_(clock_ptr()),
          audio_(std::make_shared<pulse::PulseAudioSystem>(pulse::PulseOptions{})) {}
    // The audio system must not be null, since audio() dereferences it unchecked.
    explicit LinuxPlatform(std::shared_ptr<AudioSystem> audio) : clock_(clock_ptr()), audio_(std::move(audio)) {}
    Kind kind() const override { return Kind::Linux; }
    Clock& clock() override { return *clock_; }
    AudioSystem& audio() override { return *audio_; }
    std::shared_ptr<AudioSystem> audio_ptr() override { return audio_; }
    Desktop& desktop() override { return *desktop_; }
    GlobalShortcuts& shortcuts() override { return *shortcuts_; }
    PowerEvents& power() override { return *power_; }
    ForegroundWindow& foreground() override { return *foreground_; }

private:
    std::shared_ptr<Clock> clock_;
    // Shared through audio_ptr(), so it can outlive the platform.
    std::shared_ptr<AudioSystem> audio_;
    // These initialisers run for both constructors, so a caller's own audio system still comes
    // with the full set of desktop services.
    std::shared_ptr<Desktop> desktop_ = make_linux_desktop();
    std::unique_ptr<GlobalShortcuts> shortcuts_ = make_x11_shortcuts();
    std::unique_ptr<PowerEvents> power_ = make_logind_power();
    std::unique_ptr<ForegroundWindow> foreground_ = make_x11_foreground();
};
}  // namespace

std::shared_ptr<Platform> make_platform(Kind kind) {
    if (kind == Kind::Linux) return std::make_shared<LinuxPlatform>();
    // Any kind other than Linux ends up here.
    return std::make_shared<sim::SimPlatform>(false);
}

std::shared_ptr<Platform> make_linux_platform(std::shared_ptr<AudioSystem> audio) {
    return std::make_shared<LinuxPlatform>(std::move(audio));
}

}  // namespace bnk::platform
