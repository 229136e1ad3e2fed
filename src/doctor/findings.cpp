/*
 * Turns the measurements of a sound check into a list of findings, each with a severity, an
 * explanation and, where one helps, a fix and an action. doctor_build_findings runs through its
 * sections in a fixed order, appends to one vector and finally sorts it by severity. Some sections
 * depend on earlier ones: the rate checks share two flags, and the all-good entry looks at
 * everything collected before it. realtime_finding builds a finding from a thread tally, and
 * finding_notice_text rewords a finding for display away from the results list. The functions keep
 * no state between calls.
 */
#include "doctor/findings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace bnk::doctor {

namespace {

// The fields are filled by position, and the first five are all strings, so swapped arguments
// would still compile. Keep the order id, severity, title, detail, fix.
Finding make(std::string id, std::string severity, std::string title, std::string detail, std::string fix,
             std::optional<FixAction> action = std::nullopt) {
    return {std::move(id), std::move(severity), std::move(title), std::move(detail), std::move(fix), std::move(action)};
}

// Fields other than kind and label keep their defaults; a caller that needs a value sets it
// afterwards, as the safety buffer fix does.
FixAction simple_action(std::string kind, std::string label) {
    FixAction a;
    a.kind = std::move(kind);
    a.label = std::move(label);
    return a;
}

// Returns the ending to append, so the caller picks it: "s" for dropouts, "es" for glitches. Zero
// takes the plural too.
const char* plural(std::uint64_t n, const char* many) { return n == 1 ? "" : many; }

// Adds up glitch counters over the rows whose source is listed. With `total` set it takes each
// row's own total and ignores `kinds`, which is why those callers pass an empty list; otherwise
// {0, 1, 2}, {3, 4} adds counts[3] and counts[4] of sources 0 to 2. The kinds index `counts`
// directly, so they must lie within it.
std::uint64_t row_sum(const std::vector<GlitchCounts>& rows, std::initializer_list<std::uint8_t> sources,
                      std::initializer_list<std::uint8_t> kinds, bool total) {
    std::uint64_t sum = 0;
    for (const auto& r : rows) {
        if (std::find(sources.begin(), sources.end(), r.source) == sources.end()) continue;
        if (total) sum += r.total;
        else
            for (auto k : kinds) sum += r.counts[k];
    }
    return sum;
}

// Returns a pointer into `rows`, valid while that vector is unchanged, or null when no row has the
// role.
const DeviceRow* row_of(const std::vector<DeviceRow>& rows, std::string_view role) {
    for (const auto& r : rows)
        if (r.role == role) return &r;
    return nullptr;
}

// Accepts null so that the result of row_of can be passed straight in; once it returns true, the
// endpoint and its format may be dereferenced.
bool has_format(const DeviceRow* r) { return r && r->endpoint && r->endpoint->format; }

}  // namespace

bool severity_exceeds(std::string_view a, std::string_view b) {
    // A lower rank is the more severe one. Equal severities give false in both directions, which
    // the sort in doctor_build_findings needs from its comparison.
    return headset::severity_rank(a) < headset::severity_rank(b);
}

// Carries the endpoint's flow and id along with the label, so the action identifies the device
// concerned. A flow other than "capture" is labelled as output.
FixAction open_sound_settings_action(const EndpointInfo& e) {
    FixAction a;
    a.kind = "openSoundSettings";
    a.label = fmt::format("Open the volume control ({})", e.flow == "capture" ? "Input Devices" : "Output Devices");
    a.flow = e.flow;
    a.endpointId = e.id;
    return a;
}

std::vector<Finding> stacked_issues_as_findings(const std::vector<Finding>& issues) {
    std::vector<Finding> out;
    for (const auto& i : issues) {
        // Entries rated "ok" are dropped, so they add nothing to the list when there is no issue.
        if (i.severity == "ok") continue;
        Finding f = i;
        // The prefix keeps these ids apart from the ones built here, even where the other module
        // uses the same word.
        f.id = "stacked-" + i.id;
        out.push_back(std::move(f));
    }
    return out;
}

std::string rate_text(std::uint32_t rate) {
    // Whole kilohertz are printed without a decimal, others rounded to one: 48000 gives "48 kHz",
    // 44100 gives "44.1 kHz".
    if (rate % 1000 == 0) return fmt::format("{} kHz", rate / 1000);
    return fmt::format("{:.1f} kHz", static_cast<double>(rate) / 1000.0);
}

// Fix texts say "below" when they point to other results in the list, which makes no sense in a
// notice shown alone. "See the latency and power results below; ..." becomes "See the latency and
// power results of the sound check on the Health page; ...". New fix texts should use the word in
// that sense alone, since each " below" is replaced.
std::string finding_notice_text(const Finding& f) {
    std::string fix = f.fix;
    static constexpr std::string_view kBelow = " below";
    static constexpr std::string_view kThere = " of the sound check on the Health page";
    // The search resumes after the inserted text, so a replacement is not scanned again and the
    // loop moves forward on every pass.
    for (auto at = fix.find(kBelow); at != std::string::npos; at = fix.find(kBelow, at + kThere.size()))
        fix.replace(at, kBelow.size(), kThere);
    return fmt::format("{}. {}", f.title, fix);
}

std::vector<Finding> doctor_build_findings(const FindingsInput& in) {
    std::vector<Finding> out;
    // Durations under a second count as one, so the texts do not speak of "0 s".
    const double secs = std::max(1.0, static_cast<double>(in.durationS));
    const auto rounded = std::round(secs);
    // The clamp comes before the cast because converting a double that is too large for the
    // integer type is undefined behaviour in C++.
    const std::uint64_t n_secs = rounded >= 4294967295.0 ? 4294967295ULL : static_cast<std::uint64_t>(rounded);
    // Set by either rate section below; it suppresses the finding that says every device runs at
    // 48 kHz.
    bool rate_problem = false;

    // 1. The two ends of the virtual mic at different rates.
    const DeviceRow* vin = row_of(in.devices, "virtualMicIn");
    const DeviceRow* vout = row_of(in.devices, "virtualMicOut");
    // Remembers that the pair has been reported, so that the per-device section does not repeat
    // it.
    bool mismatch = false;
    if (has_format(vin) && has_format(vout) &&
        vin->endpoint->format->sampleRate != vout->endpoint->format->sampleRate) {
        mismatch = true;
        rate_problem = true;
        // Names an end that is itself off 48 kHz. With the input at 44100 and the output at 48000
        // it picks the input; with 44100 and 96000 both are wrong and it picks the output.
        const EndpointInfo& first = vout->endpoint->format->sampleRate == 48000 ? *vin->endpoint : *vout->endpoint;
        out.push_back(make(
            "cableMismatch", "high", "The two ends of your virtual mic run at different rates",
            fmt::format("\"{}\" is at {} but \"{}\" is at {}, so the sound server resamples between the two ends. "
                        "That is the classic cause of crackle every few seconds.",
                        vin->name, rate_text(vin->endpoint->format->sampleRate), vout->name,
                        rate_text(vout->endpoint->format->sampleRate)),
            fmt::format("Set both to {} Hz: in PipeWire set default.clock.rate = 48000 (PulseAudio: "
                        "default-sample-rate = 48000 in daemon.conf) and restart the sound server. Start with \"{}\".",
                        48000, first.name),
            open_sound_settings_action(first)));
    }
    // 2. Rates per device.
    for (const auto& r : in.devices) {
        // A device without a known format is passed over here: an unread rate is not treated as a
        // wrong one.
        if (!has_format(&r) || r.endpoint->format->sampleRate == 48000) continue;
        // Set before the skip on the next line, so a device covered by the mismatch finding still
        // counts as a rate problem.
        rate_problem = true;
        // Applies when the two ends differ. If both run at 44100 there is no mismatch, and each
        // end gets its own finding here.
        if (mismatch && (r.role == "virtualMicIn" || r.role == "virtualMicOut")) continue;
        // The microphone, both virtual mic ends and the virtual speakers rate medium; the
        // remaining roles, such as monitor, speakersOut and defaultOutput, rate low.
        const bool medium =
            r.role == "mic" || r.role == "virtualMicIn" || r.role == "virtualMicOut" || r.role == "speakersSource";
        const auto rate = rate_text(r.endpoint->format->sampleRate);
        out.push_back(make(
            "rate-" + r.role, medium ? "medium" : "low", fmt::format("{} runs at {}", r.label, rate),
            fmt::format("\"{}\" is set to {} ({}-bit). Brannock works at 48 kHz, so the system resamples this "
                        "stream; mismatched rates between your mic, Brannock Mic and your output are a common "
                        "source of crackle.",
                        r.name, rate, r.endpoint->format->validBits),
            fmt::format("Set \"{}\" to {} Hz (24-bit is fine): in PipeWire set default.clock.rate = 48000 "
                        "(PulseAudio: default-sample-rate = 48000 in daemon.conf) and restart the sound server.",
                        r.name, 48000),
            open_sound_settings_action(*r.endpoint)));
    }
    // 3. Missing devices.
    for (const auto& r : in.devices) {
        // Rows built by device_rows lack an endpoint just for configured roles, because
        // virtualMicOut and defaultOutput are added there after a match.
        if (r.endpoint) continue;
        out.push_back(make("missing-" + r.role, "medium", fmt::format("{} is not connected", r.label),
                           fmt::format("Brannock is set to use \"{}\", which the system does not list right now.", r.name),
                           "Plug it in or pick another device on the Chain page (the watchdog re-binds it if it only "
                           "changed its name)."));
    }
    // 4. All rates right.
    const bool any_format = std::any_of(in.devices.begin(), in.devices.end(), [](const DeviceRow& r) { return has_format(&r); });
    // Without a single known format neither claim can be made, so nothing is added. A missing
    // device does not block this entry, as it has no rate to judge.
    if (!rate_problem && any_format)
        out.push_back(make("rates", "ok", "Every device in the path runs at 48 kHz",
                           "No resampling between your mic, Brannock Mic and your outputs.", ""));
    // 5. Mic engine stopped.
    if (!in.engineRunning)
        out.push_back(make("engineStopped", "low", "The mic chain was not running",
                           "Dropouts can only be counted while audio flows.",
                           "Start the chain and run the sound check again.",
                           simple_action("startEngine", "Start the chain")));
    // 6. Glitches.
    if (!in.glitches.empty()) {
        // A pause of the whole machine, counted `n` times: real-time priority where the
        // threads have none, else `otherwise`.
        auto pause_finding = [&](const char* id, std::uint64_t n, std::string title, const char* detail,
                                 const char* otherwise) {
            // Lets both callers below pass their count unchecked; a zero adds no finding.
            if (n == 0) return;
            // One or two pauses rate medium, three or more high. The advice on real-time priority
            // replaces `otherwise` whenever in.realtime is set, and it quotes that finding's title
            // so the reader can locate it in the list.
            out.push_back(make(id, n >= 3 ? "high" : "medium", std::move(title), detail,
                               in.realtime ? "Give Brannock's audio threads real-time priority (see \"" +
                                                 in.realtime->title +
                                                 "\"); the latency and power results show what else holds the CPU."
                                           : std::string(otherwise)));
        };
        // Takes kind 0 of source 0 alone; the same kind from other sources is not counted in this
        // finding.
        const std::uint64_t d = row_sum(in.glitches, {0}, {0}, false);
        pause_finding("micDiscontinuity", d,
                      fmt::format("The sound server dropped microphone audio {} time{} in {} s", d, plural(d, "s"), n_secs),
                      "The sound server lost the microphone's audio before Brannock could take it, as it was late "
                      "itself (every program recording from it misses that). That is a pause in the sound server or "
                      "the whole PC (a driver, power saving or a busy CPU), not a setting in Brannock, and a larger "
                      "safety buffer would not have saved it.",
                      "See the latency and power results below; updating or disabling the driver that holds the CPU "
                      "usually fixes it.");
        // Brannock's own threads late (a wake-up after its time, a block over its 10 ms): the
        // sound server does not wait for them, so whoever listens may hear a gap then, which
        // each output that ran dry for it counts as its dropout. The lateness itself is no
        // dropout to answer with the safety buffer.
        const std::uint64_t l = row_sum(in.glitches, {0, 1, 2}, {3, 4}, false);
        // True when the whole count comes from kind 3 of source 0. With 2 there and 1 from source
        // 1, l is 3 and the title speaks of the audio threads; a single count of kind 4 has the
        // same effect, even from source 0.
        const bool mic_only = l == row_sum(in.glitches, {0}, {3}, false);
        pause_finding("micLate", l,
                      fmt::format("{} late {} time{} in {} s",
                                  mic_only ? "Brannock's mic thread was" : "Brannock's audio threads were", l,
                                  plural(l, "s"), n_secs),
                      "A thread of Brannock's woke up later than the sound server's cycle allows, or the mic chain "
                      "took longer than its 10 ms block, so whoever listens may have heard a gap then. A larger "
                      "safety buffer does not make the threads wake sooner: something else held the CPU.",
                      "See the latency and power results below; closing what keeps the CPU busy usually fixes it.");
        // The dropouts the auto-tune counts: an output that ran dry because Brannock was late.
        const std::uint64_t u = row_sum(in.glitches, {1, 2}, {1}, false);
        if (u > 0) {
            const std::uint32_t s = in.safetyMs;
            // Suggests one step of 10 ms, capped at 40: 20 leads to 30, and 35 leads to 40 with 5
            // ms of added latency.
            const std::uint32_t p = std::min<std::uint32_t>(s + 10, 40);
            std::string fix;
            std::optional<FixAction> action;
            // Auto-tune is tested first because it changes the buffer itself, so no action is
            // offered beside it, whatever the current size.
            if (in.autoTune) {
                fix = "Auto-tune raises the safety buffer by itself after 3 dropouts in a minute; if it keeps "
                      "happening, look at the latency results below.";
            } else if (s >= 40) {
                fix = "The safety buffer is already at its maximum; the cause is elsewhere (see latency and power "
                      "below).";
            } else {
                // The test for 40 or more has to come before this branch. Here s is below 40, so p
                // is larger than s; with s at 50 the unsigned p - s would wrap around to a huge
                // number.
                fix = fmt::format("Raise the safety buffer to {} ms (adds {} ms of latency), or turn auto-tune back on.",
                                  p, p - s);
                FixAction a = simple_action("setSafety", fmt::format("Use {} ms", p));
                // The button label and this value come from the same p, so the action applies what
                // the text promises.
                a.value = p;
                action = a;
            }
            // Five dropouts or more rate high, fewer medium. The action stays empty under
            // auto-tune and at the maximum buffer.
            out.push_back(make("micUnderrun", u >= 5 ? "high" : "medium",
                               fmt::format("Your virtual mic had {} dropout{} in {} s", u, plural(u, "s"), n_secs),
                               fmt::format("Brannock was late with the virtual mic's audio (a thread woke up late or "
                                           "the chain ran over its 10 ms), so it ran dry: a gap, a click or crackle for "
                                           "whoever listens. Safety buffer now: {} ms.",
                                           s),
                               fix, action));
        }
        // Trims are counted over sources 0 to 2 and stay at low severity however many there are.
        const std::uint64_t t = row_sum(in.glitches, {0, 1, 2}, {2}, false);
        if (t > 0)
            out.push_back(make("micDrift", "low", fmt::format("Audio piled up and was trimmed {} time{}", t, plural(t, "s")),
                               "The microphone and Brannock Mic run on separate clocks; Brannock trims the "
                               "backlog so latency does not grow. Frequent trims mean the clocks disagree, often "
                               "because of a rate mismatch.",
                               "Set the microphone and Brannock Mic to the same rate (48 kHz)."));
        // Uses the row totals, so every kind of glitch in sources 3 and 4 goes into one number.
        // Those sources are left out of the mic findings above, which keeps the two chains apart.
        const std::uint64_t g = row_sum(in.glitches, {3, 4}, {}, true);
        if (g > 0)
            out.push_back(make("speakersGlitches", g >= 5 ? "medium" : "low",
                               fmt::format("The speakers chain had {} glitch{} in {} s", g, plural(g, "es"), n_secs),
                               "Late wake-ups, dropouts or trims between the virtual speakers and your physical output.",
                               "Set the virtual speakers and your output device to 48 kHz; if it continues, see the "
                               "latency results."));
    }
    // 7. No dropouts.
    if (in.engineRunning && row_sum(in.glitches, {0, 1, 2, 3, 4}, {}, true) == 0)
        out.push_back(make("noGlitches", "ok", fmt::format("No dropouts in {} s", n_secs),
                           "Every block reached the virtual mic on time.", ""));
    // 8. Scheduling latency. A probe that ran at normal priority measured how long a thread
    // waits behind other programs, not a driver holding the CPU: that is what it says then,
    // and what helps is real-time priority.
    if (in.jitter && in.jitter->samples > 0) {
        const auto& j = *in.jitter;
        // The probe reports microseconds and the texts show milliseconds: a maxUs of 12345 appears
        // as "12.3 ms". The thresholds further down compare the raw microseconds, so rounding for
        // display cannot move a result to another severity.
        const double m = j.maxUs / 1000.0, q = j.p99Us / 1000.0;
        // The presence of a note is the sign that the probe had normal priority; its text is not
        // used here.
        const bool probe_normal = j.note.has_value();
        const std::string thread = probe_normal ? "A thread at normal priority" : "A high-priority audio thread";
        std::string fix;
        // Three cases: a probe with real-time priority points to drivers, a normal-priority probe
        // with in.realtime set points to that finding, and one without it explains that the app's
        // own threads are not affected. The text is chosen before the severity, and the
        // low-latency result leaves it unused.
        if (!probe_normal)
            fix = "This is usually a driver (Wi-Fi, Bluetooth, GPU, chipset/ACPI or a USB hub) holding the CPU. Update "
                  "firmware, Wi-Fi and GPU drivers, try the Performance power profile, and look at the kernel log "
                  "(journalctl -k) for the device that misbehaves.";
        else if (in.realtime)
            fix = "Without real-time priority a thread waits whenever every core is busy. Give Brannock's audio threads "
                  "real-time priority (see \"" + in.realtime->title + "\") and run the sound check again.";
        else
            fix = "Without real-time priority a thread waits whenever every core is busy. Brannock's audio threads have "
                  "real-time priority, so they are not held up like this; closing busy programs shortens the waits of "
                  "the others.";
        // A worst case above 10000 µs is high. Below that, either limit is enough for medium: a
        // maximum of 2500 with a 99th percentile of 1600 qualifies, while 3000 with 1500 still
        // counts as low latency.
        if (j.maxUs > 10000)
            out.push_back(make("dpcHigh", "high",
                               probe_normal ? fmt::format("Threads without real-time priority waited up to {:.1f} ms", m)
                                            : fmt::format("Your PC paused real-time audio threads for up to {:.1f} ms", m),
                               fmt::format("{} woke late {} times by more than 5 ms (99th percentile {:.2f} ms). Pauses "
                                           "this long make every audio app crackle, not only Brannock.",
                                           thread, j.over5ms, q),
                               fix));
        else if (j.maxUs >= 3001 || j.p99Us >= 1501)
            out.push_back(make("dpcMedium", "medium", fmt::format("Occasional scheduling delays of up to {:.1f} ms", m),
                               fmt::format("{} woke more than 1 ms late {} times (99th percentile {:.2f} ms). Brannock's "
                                           "buffers absorb this, but it leaves little headroom.",
                                           thread, j.over1ms, q),
                               fix));
        else
            out.push_back(make("dpcOk", "ok", fmt::format("Scheduling latency is low (worst {:.1f} ms)", m),
                               probe_normal ? "Even a thread at normal priority woke on time: nothing held the CPU."
                                            : "Real-time threads wake on time; no driver is holding the CPU.",
                               ""));
    }
    // Real-time scheduling of the audio threads, which the latency above assumes.
    if (in.realtime) out.push_back(*in.realtime);
    // 9. Power profile (the desktop's, from power-profiles-daemon): no panel is offered here.
    const std::string plan = in.power.plan.value_or("this profile");
    const std::string plan_title = fmt::format("Power profile: {}", plan);
    const auto& kind = in.power.planKind;
    // The kind selects the finding while the plan name appears just in the title. "other" shares
    // the balanced text, and a kind that matches none of the branches adds nothing.
    if (kind == "balanced" || kind == "other")
        out.push_back(make("powerBalanced", "low", plan_title,
                           "Balanced lets the system lower CPU speed and park cores between bursts; on some PCs that "
                           "shows up as crackle under game load.",
                           "If you hear crackle, choose the Performance power profile in your desktop's power settings."));
    else if (kind == "powerSaver")
        out.push_back(make("powerSaver", "medium", plan_title,
                           "Power saver slows the CPU and parks cores; audio threads then miss their deadlines under load.",
                           "Choose the Performance (or Balanced at least) power profile in your desktop's power settings."));
    else if (kind == "highPerformance" || kind == "ultimate")
        out.push_back(make("powerOk", "ok", plan_title, "The CPU stays at speed.", ""));
    // 10. Battery.
    if (in.power.onBattery == true)
        out.push_back(make("onBattery", "low", "Running on battery",
                           "Laptops throttle the CPU and USB on battery, which often causes dropouts.",
                           "Plug in the charger while streaming or recording."));
    // 11. USB autosuspend.
    if (in.power.usbSelectiveSuspend == true)
        out.push_back(make("usbSuspend", "low", "USB autosuspend is on",
                           "The system may put idle USB ports to sleep; a USB microphone or audio interface can then "
                           "drop out or click when it wakes.",
                           "Switch USB autosuspend off: add usbcore.autosuspend=-1 to the kernel command line (or "
                           "write -1 to /sys/module/usbcore/parameters/autosuspend as root)."));
    // 12. Neural voice.
    if (in.neuralDevice && in.neuralMissed > 0)
        out.push_back(make("neuralLate", "medium",
                           fmt::format("The neural voice missed its deadline {} times", in.neuralMissed),
                           fmt::format("Converting your voice on the {} took longer than the audio it converted, so "
                                       "those moments passed through unconverted.",
                                       *in.neuralDevice),
                           "Use the GPU on the Voices page, raise the chunk length, or close GPU-heavy apps. Game mode "
                           "unloads the voice while you are not using it."));
    // 13. Chain load.
    if (in.chainLoad > 50.0f) {
        std::string fix = "Turn off voice effects you do not use.";
        std::optional<FixAction> action;
        // The lighter denoiser is offered as a one-click action just while the heavy one is in
        // use; otherwise the general advice stands without a button.
        if (in.heavyDenoiser) {
            fix = "Switch noise suppression from DeepFilterNet to RNNoise (much lighter), or turn off voice effects you "
                  "do not use.";
            action = simple_action("disableDeepFilter", "Use RNNoise");
        }
        // This point is reached above 50 % load, and above 80 % the severity becomes high. At 65 %
        // a 10 ms block takes about 6.5 ms; exactly 80 % is still medium.
        out.push_back(make("chainCpu", in.chainLoad > 80.0f ? "high" : "medium",
                           fmt::format("The effects chain uses {:.0f} % of its time budget", in.chainLoad),
                           "Each 10 ms block has to be processed in under 10 ms; close to the limit, any hiccup becomes "
                           "a dropout.",
                           fix, action));
    }
    // 14, 15. Other modules' findings.
    for (auto& f : stacked_issues_as_findings(in.stackedIssues)) out.push_back(std::move(f));
    // Copied as they are, with their ids and including "ok" entries, unlike the stacked issues,
    // which are filtered and renamed.
    for (const auto& f : in.headsetFindings) out.push_back(f);
    // 16. All good.
    if (std::all_of(out.begin(), out.end(), [](const Finding& f) { return f.severity == "ok"; }))
        out.push_back(make("allGood", "ok", "No problems found",
                           "Formats, dropouts, scheduling latency, power settings, Bluetooth headsets and other apps' "
                           "voice processing all look right.",
                           ""));
    // The sort must be stable: findings of equal severity keep the order of the sections above.
    // The all-good entry is pushed last and exists when everything is "ok", so it stays at the end
    // of the list.
    std::stable_sort(out.begin(), out.end(),
                     [](const Finding& a, const Finding& b) { return severity_exceeds(a.severity, b.severity); });
    return out;
}

// Returns nothing when the tally shows no thread at normal priority; callers can use the empty
// result as "real-time priority is in place".
std::optional<Finding> realtime_finding(const platform::RealtimeTally& tally) {
    if (!tally.normal_priority) return std::nullopt;
    const std::string& why = tally.last_refusal;
    // The cause is recognised by the opening words of the refusal text, so these two strings must
    // stay in step with the code that writes it. If they drift apart, the advice falls through to
    // the desktop-session case.
    const bool no_kit = why.starts_with("RealtimeKit does not answer") || why.starts_with("no system bus");
    // Appended to both fixes, as the group limits are a route that does not depend on RealtimeKit.
    const std::string limits =
        "Or give your user real-time rights: put the line \"@audio - rtprio 95\" in a file under "
        "/etc/security/limits.d/, add yourself to the audio group (sudo adduser $USER audio) and log in again.";
    // An empty reason is shown as "no reason given". It matches neither prefix, so it leads to the
    // advice about starting from the desktop session.
    return make("realtime", "medium", "Brannock's audio threads run without real-time priority",
                fmt::format("The kernel refused them real-time scheduling and RealtimeKit gave none either ({}). "
                            "When every core is busy they then wake late and the voice gaps; each gap is counted "
                            "under Dropouts and glitches.",
                            why.empty() ? "no reason given" : why),
                no_kit ? "Install RealtimeKit, which gives desktop audio programs real-time priority: sudo apt install "
                         "rtkit, then start Brannock again. " + limits
                       : "RealtimeKit grants it only to the user of the desktop session at the screen: start Brannock "
                         "from your desktop. " + limits);
}

}  // namespace bnk::doctor
