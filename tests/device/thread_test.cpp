// The device thread on the simulated bus: connecting and reading by firmware, writes
// behind the gate with coalescing, refusals and transport failures, unplug and replug
// with the reconnect schedule, last-known-good and the restore offer, apply, list,
// resume and stop.
#include <gtest/gtest.h>

#include <fstream>

#include "beacn/audio/common.hpp"
#include "device/files.hpp"
#include "device/gate.hpp"
#include "rig.hpp"

namespace bnk::device {
namespace {

using namespace testing;
namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts captured log lines by prefix; the Rig constructor calls capture_logs, so a rig must exist
// first.
std::size_t logged_count(const std::string& prefix) { return test::logged_starting(prefix).size(); }

TEST(DeviceThread, ConnectsAndReadsEveryFirmware) {
    const struct {
        const char* firmware;
        std::size_t requests;
        bool legacy;
    } cases[] = {{"1.2.0.9", 170, true}, {"1.2.0.188", 171, true}, {"1.3.0.0", 249, false}, {"2.0.0.1", 243, false}};
    for (const auto& c : cases) {
        Rig rig;
        auto mic = rig.add_mic(c.firmware);
        rig.start();
        ASSERT_TRUE(rig.wait_presence(true)) << c.firmware;
        // The presence event goes out before the state is published, so having seen the event is
        // not enough to compare the state.
        ASSERT_TRUE(eventually([&] { return rig.published().connected; }));
        EXPECT_EQ(Rig::value_requests(*mic), c.requests) << c.firmware;

        // The expected state is the one planted in the simulated mic plus the fields that do not
        // come from its parameters: connected, serial and hwWritesEnabled.
        MicState want = plausible_state(c.firmware);
        want.connected = true;
        want.serial = "SIM0001";
        want.hwWritesEnabled = true;
        if (std::string(c.firmware) == "1.2.0.9") want.headphones.micClassCompliant = false;  // not read there
        EXPECT_EQ(rig.published().to_value().dump(), want.to_value().dump()) << c.firmware;
        EXPECT_EQ(rig.published().controls.has_value(), !c.legacy);

        // Presence comes before the state of the same change (the state is published
        // before its event goes out).
        ASSERT_TRUE(eventually([&] { return rig.events().size() >= 2; }));
        auto all = rig.events();
        EXPECT_EQ(all[0].name, "device:presence");
        EXPECT_EQ(all[0].value, nlohmann::json({{"connected", true}, {"serial", "SIM0001"}}));
        EXPECT_EQ(all[1].name, "device:state");

        // The request is answered by the device thread, and wait() blocks until the reply arrives.
        auto list = device_list_request(rig.dm).wait();
        ASSERT_TRUE(list);
        ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0].kind, "BeacnMic");
        EXPECT_EQ((*list)[0].firmware, beacn::parse_firmware_version(c.firmware).to_string());
        std::lock_guard g(rig.dm.restore->mutex);
        EXPECT_EQ(rig.dm.restore->open_result, "ok");
    }
}

TEST(DeviceThread, WritesGoThroughTheGateAndAreReadBack) {
    Rig rig;
    auto mic = rig.add_mic();
    rig.start();
    ASSERT_TRUE(rig.wait_presence(true));

    // device_send_set returns after the thread has answered, so the published state, the log and
    // the saved file can be checked at once without polling.
    auto ok = device_send_set(rig.dm, "suppressor.amount", 70);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->suppressor.amount, 70.0f);
    EXPECT_EQ(rig.published().suppressor.amount, 70.0f);
    EXPECT_EQ(test::logged_starting("hw write ").size(), 1u);
    EXPECT_NE(read_text(rig.data() / "last-known-good.json").find("\"amount\": 70.0"), std::string::npos);

    // Baseline for the refusals below: writes turned off, a value out of range and an unknown path
    // must all leave the count unchanged.
    const std::size_t writes = Rig::value_writes(*mic);
    {
        // The variable changes while the thread is running and the effect is immediate in both
        // directions, so the gate is looked up anew and not remembered from the start.
        EnvGuard off("BRANNOCK_ALLOW_HW_WRITES", "0");
        EXPECT_EQ(device_send_set(rig.dm, "suppressor.amount", 50).error(), kWritesRefused);
        // A bad value is reported in its own words even when writes are off.
        EXPECT_EQ(device_send_set(rig.dm, "suppressor.amount", 500).error(),
                  "suppressor.amount: 500.0 is outside the allowed range 0.0..=100.0");
        EXPECT_FALSE(rig.published().hwWritesEnabled);
    }
    EXPECT_TRUE(rig.published().hwWritesEnabled);
    EXPECT_EQ(device_send_set(rig.dm, "nope", 1).error(), "unknown parameter path \"nope\"");
    EXPECT_EQ(Rig::value_writes(*mic), writes);
    EXPECT_EQ(rig.published().suppressor.amount, 70.0f);

    // The colour component keeps the other two of the cached colour.
    auto g = device_send_set(rig.dm, "lighting.colour1.g", 10);
    ASSERT_TRUE(g) << g.error();
    // The planted colour has red 255 and blue 0; only green changes to 10.
    EXPECT_EQ(g->lighting.colour1, (Rgb{255, 10, 0}));
}

TEST(DeviceThread, WritesOfOnePathWithin50MsAreCoalesced) {
    Rig rig;
    auto mic = rig.add_mic();
    rig.start();
    ASSERT_TRUE(rig.wait_presence(true));
    // Stopped only after the mic is connected, because connecting relies on simulated waits
    // passing by themselves. From here on time moves only through advance().
    rig.clock->set_auto_advance(false);

    // The first write of a path goes out at once and opens its 50 ms window.
    ASSERT_TRUE(device_send_set(rig.dm, "deesser.amount", 10));
    const std::size_t after_first = Rig::value_writes(*mic);
    // 10 ms of the window are used up, so 40 ms remain for the requests that follow.
    rig.clock->advance(10ms);

    // device_set_request returns a pending reply, unlike device_send_set. That lets the test queue
    // more requests while this one is held back.
    auto second = device_set_request(rig.dm, "deesser.amount", 20);
    // The thread now waits for the rest of the window on the simulated clock.
    ASSERT_TRUE(eventually([&] { return rig.dm.sender->queued() == 0 && rig.clock->sleepers() >= 2; }));
    // Same path and same window, so 30 replaces the 20 that is still waiting. The refresh and the
    // stop queue up behind it.
    auto third = device_set_request(rig.dm, "deesser.amount", 30);
    auto refresh = device_refresh_request(rig.dm);
    (void)rig.dm.sender->send(req::Stop{});
    auto discarded = device_refresh_request(rig.dm);
    ASSERT_TRUE(eventually([&] { return rig.dm.sender->queued() == 0; }));
    // The thread has taken all requests from the queue, but the clock has not moved, so nothing
    // further may have reached the mic.
    EXPECT_EQ(Rig::value_writes(*mic), after_first);

    // 10 ms and 40 ms complete the 50 ms window, which releases the held write.
    rig.clock->advance(40ms);
    auto r2 = second.wait();
    auto r3 = third.wait();
    ASSERT_TRUE(r2 && r3);
    EXPECT_EQ(r2->deesser.amount, 30.0f);
    // Both callers get the state after the single write, so the one that asked for 20 is also told
    // 30.
    EXPECT_EQ(*r2, *r3);
    EXPECT_EQ(Rig::value_writes(*mic), after_first + 1);
    // Served after the write, in arrival order: the refresh, then the stop; what came
    // after the stop is discarded.
    EXPECT_TRUE(refresh.wait());
    // Two different errors: a request that was queued when the thread stopped gets kWentAway,
    // while one made after the thread has ended gets kNotRunning.
    EXPECT_EQ(discarded.wait().error(), kWentAway);
    rig.stop();
    EXPECT_EQ(device_refresh_request(rig.dm).wait().error(), kNotRunning);
    EXPECT_FALSE(rig.published().connected);
}

TEST(DeviceThread, RefusedAndPartialWrites) {
    Rig rig;
    auto mic = rig.add_mic("1.2.0.188");
    rig.start();
    ASSERT_TRUE(rig.wait_presence(true));
    const auto fw = beacn::FirmwareVersion{1, 2, 0, 188};

    // The second of three messages is refused: the first stays written and stored.
    mic->freeze(*beacn::parameter_key(beacn::Message(beacn::BassEnhancement::GetDrive()), fw));
    // The frozen drive parameter keeps its old value, which the read-back notices. The amount was
    // sent before it and is already on the mic.
    auto r = device_send_set(rig.dm, "bass.amount", 5);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("the mic rejected ")) << r.error();
    EXPECT_TRUE(r.error().ends_with(": Value was not changed on the device!")) << r.error();
    // For a while the published state and the mic disagree: 3.0 is published while the mic holds
    // 5.0. The refresh below closes that gap by reading the mic again.
    EXPECT_EQ(rig.published().bass.amount, 3.0f);  // published only after success
    auto refreshed = device_refresh_request(rig.dm).wait();
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->bass.amount, 5.0f);
    // 9.6 is the value the frozen parameter had from the start.
    EXPECT_EQ(refreshed->bass.drive, 9.6f);

    // Controls are refused for this firmware before anything is sent.
    EXPECT_EQ(device_send_set(rig.dm, "controls.mono", true).error(),
              "controls.mono: mono/balance need firmware >= 1.3 (this mic is 1.2.0.188)");
}

TEST(DeviceThread, ATransportFailureLosesTheMicAndReconnects) {
    Rig rig;
    auto mic = rig.add_mic();
    rig.start();
    ASSERT_TRUE(rig.wait_presence(true));
    // Drops the first connection, so that the waits below count reconnections only.
    rig.clear_events();

    // The flag selects the direction: false makes the next write fail, and true, used further
    // down, the next read.
    mic->fail_next(false, beacn::ErrorKind::Fault);
    auto r = device_send_set(rig.dm, "exciter.amount", 40);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "lost the mic while writing: USB error: hardware fault or protocol violation");
    EXPECT_EQ(logged_count("writing Exciter"), 1u);
    // Read without waiting, so the loss must have been announced before the failed request was
    // answered.
    auto lost = rig.events("device:presence");
    ASSERT_FALSE(lost.empty());
    EXPECT_EQ(lost[0].value["connected"], false);

    // One second later (simulated) the first reconnect attempt opens it again.
    ASSERT_TRUE(rig.wait_presence(true));
    // One attempt is enough because the simulated mic stayed on the bus and just one transfer was
    // made to fail.
    EXPECT_EQ(test::logged_starting("reconnect attempt 1 at "), std::vector<std::string>{"reconnect attempt 1 at 1.5"});
    ASSERT_TRUE(eventually([&] { return rig.published().connected; }));
    auto again = device_send_set(rig.dm, "exciter.amount", 40);
    ASSERT_TRUE(again) << again.error();

    // A mic that stops answering: the transfer's time-out is a loss, not a hang.
    mic->fail_next(true, beacn::ErrorKind::Cancelled);
    auto timed_out = device_refresh_request(rig.dm).wait();
    ASSERT_FALSE(timed_out);
    EXPECT_TRUE(timed_out.error().starts_with("lost the mic while reading: USB error: transfer was cancelled"))
        << timed_out.error();
    // Two connections since clear_events(): the one after the failed write and the one after the
    // failed read.
    ASSERT_TRUE(rig.wait_presence(true, 2));
}

TEST(DeviceThread, UnplugReplugAndTheReconnectOffer) {
    Rig rig;
    rig.add_mic();
    rig.start();
    ASSERT_TRUE(rig.wait_presence(true));
    // The saved file and the backup must exist before the unplug, since the offer on replug comes
    // from comparing the mic with the saved state.
    ASSERT_TRUE(eventually([&] { return fs::exists(rig.data() / "last-known-good.json"); }));
    ASSERT_TRUE(eventually([&] { return logged_count("backup written to ") == 1; }));

    rig.bus->detach(1);
    ASSERT_TRUE(rig.wait_presence(false));
    EXPECT_FALSE(rig.published().connected);
    // Every attempt finds nothing; then only a plug-in brings it back.
    ASSERT_TRUE(eventually([&] { return logged_count("reconnect attempts exhausted") == 1; }));
    // The schedule ends after five attempts when the mic does not come back.
    EXPECT_EQ(logged_count("reconnect attempt "), 5u);
    EXPECT_EQ(test::logged_starting("BEACN Mic "), std::vector<std::string>{"BEACN Mic 1.5 removed"});
    // The thread is still running without a mic, so the error is kNoMic and not kNotRunning.
    EXPECT_EQ(device_send_set(rig.dm, "micGain", 10).error(), kNoMic);

    // Plugged in again (a new USB device), changed meanwhile by someone else.
    MicState other = plausible_state("1.3.0.0");
    other.micGain = 18;
    // The bus id is new but the serial is the same, and the serial is what ties the mic to its
    // saved state. The gain of 18 is the one difference, so the diff is exactly ["micGain"].
    rig.bus->attach(make_sim_mic(2, "SIM0001", "1.3.0.0", other));
    // The first connection is still in the event list, so the second one needs a count of 2.
    ASSERT_TRUE(rig.wait_presence(true, 2));
    ASSERT_TRUE(eventually([&] { return !rig.events("device:restore-available").empty(); }));
    const auto offer = rig.events("device:restore-available")[0].value;
    EXPECT_EQ(offer["reason"], "reconnect");
    EXPECT_EQ(offer["diff"], nlohmann::json::array({"micGain"}));
    EXPECT_EQ(offer["serial"], "SIM0001");
    {
        std::lock_guard g(rig.dm.restore->mutex);
        ASSERT_TRUE(rig.dm.restore->offer);
        // The offer kept for later queries must serialise to the same JSON as the event that
        // announced it.
        EXPECT_EQ(nlohmann::json::parse(restore_offer_json(*rig.dm.restore->offer)), offer);
    }
    // No second backup of the same mic in one run.
    EXPECT_EQ(logged_count("backup written to "), 1u);

    // Any successful write saves the file and drops the offer.
    ASSERT_TRUE(device_send_set(rig.dm, "micGain", 17));
    // Locked only after the set has returned: the thread needs this mutex to drop the offer, and
    // holding it across the call could block both sides.
    std::lock_guard g(rig.dm.restore->mutex);
    EXPECT_FALSE(rig.dm.restore->offer);
}

TEST(DeviceThread, UncleanStartOfferAndApply) {
    Rig rig;
    auto mic = rig.add_mic();
    MicState saved = plausible_state("1.3.0.0");
    // The serial has to match the connected mic, otherwise the file is ignored, as the next test
    // shows.
    saved.serial = "SIM0001";
    saved.micGain = 15;
    saved.deesser.amount = 60;
    // The saved file and the unclean flag must both be in place before start(), because the
    // comparison is made when the mic connects.
    ASSERT_TRUE(write_last_known_good(rig.data(), saved, "2024-03-07T09:05:01Z"));
    {
        std::lock_guard g(rig.dm.restore->mutex);
        rig.dm.restore->unclean_shutdown = true;
    }
    rig.start();
    ASSERT_TRUE(eventually([&] { return !rig.events("device:restore-available").empty(); }));
    const auto offer = rig.events("device:restore-available")[0].value;
    // savedAt is the time stored in the file, and the diff names the two fields changed above.
    EXPECT_EQ(offer, nlohmann::json::parse(R"({"serial":"SIM0001","savedAt":"2024-03-07T09:05:01Z",
        "diff":["micGain","deesser.amount"],"reason":"unclean-shutdown"})"));
    EXPECT_EQ(test::logged_starting("mic differs"),
              std::vector<std::string>{"mic differs from last-known-good in 2 parameter(s) after unclean-shutdown"});

    // Applying the saved state writes only what differs.
    const std::size_t before = Rig::value_writes(*mic);
    auto applied = device_apply_request(rig.dm, saved).wait();
    ASSERT_TRUE(applied) << applied.error();
    // One write each for micGain and deesser.amount; parameters that already match are skipped.
    EXPECT_EQ(Rig::value_writes(*mic), before + 2);
    EXPECT_EQ(applied->micGain, 15u);
    EXPECT_EQ(test::logged_starting("profile applied: "),
              std::vector<std::string>{"profile applied: 2 parameters written, 0 failed"});

    // The same again writes nothing and does not save.
    fs::remove(rig.data() / "last-known-good.json");
    ASSERT_TRUE(device_apply_request(rig.dm, saved).wait());
    EXPECT_EQ(Rig::value_writes(*mic), before + 2);
    EXPECT_FALSE(fs::exists(rig.data() / "last-known-good.json"));

    // Failures are counted; the text names the first three.
    MicState bad = saved;
    // Five names the mic does not know and one valid gain of 16 give "1 parameters written, 5
    // failed". One bad value does not stop the rest, yet the whole request is reported as an
    // error.
    bad.suppressor.style = "loud";
    bad.lighting.mode = "rainbow";
    bad.lighting.muteMode = "x";
    bad.lighting.suspendMode = "y";
    bad.headphones.headphoneType = "z";
    bad.micGain = 16;
    auto failed = device_apply_request(rig.dm, bad).wait();
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("1 parameters written, 5 failed: suppressor.style: expected one of ["))
        << failed.error();
    // Three named failures are joined by two semicolons; the other two appear only in the count.
    EXPECT_EQ(std::count(failed.error().begin(), failed.error().end(), ';'), 2);
}

// Each case has its own block, so the first rig has stopped its thread and put the old clock back
// before the second one is built.
TEST(DeviceThread, CleanStartOtherSerialAndDamagedFile) {
    {
        Rig rig;
        rig.add_mic();
        MicState other = plausible_state("1.3.0.0");
        other.serial = "OTHER";
        ASSERT_TRUE(write_last_known_good(rig.data(), other, "2024-03-07T09:05:01Z"));
        {
            std::lock_guard g(rig.dm.restore->mutex);
            // With a clean start the lack of an offer would prove little. The flag asks for one,
            // so it has to be the foreign serial that prevents it.
            rig.dm.restore->unclean_shutdown = true;
        }
        rig.start();
        ASSERT_TRUE(rig.wait_presence(true));
        ASSERT_TRUE(eventually([&] { return logged_count("last-known-good is for serial OTHER") == 1; }));
        // The file now describes the connected mic. Since the comparison came before this save, an
        // empty event list afterwards means that no offer was made.
        ASSERT_TRUE(eventually([&] { return read_text(rig.data() / "last-known-good.json").find("SIM0001") != std::string::npos; }));
        EXPECT_TRUE(rig.events("device:restore-available").empty());
    }
    {
        Rig rig;
        rig.add_mic();
        fs::create_directories(rig.data());
        std::ofstream(rig.data() / "last-known-good.json") << "{ not json";
        {
            std::lock_guard g(rig.dm.restore->mutex);
            rig.dm.restore->unclean_shutdown = true;
        }
        rig.start();
        ASSERT_TRUE(eventually([&] { return logged_count("last-known-good check skipped: ") == 1; }));
        // The damaged file is replaced by a readable one, so the next start has something to
        // compare with again.
        ASSERT_TRUE(eventually([&] { return load_last_known_good(rig.data()).has_value(); }));
        EXPECT_TRUE(rig.events("device:restore-available").empty());
    }
}

TEST(DeviceThread, HotplugEdgesOpenFailuresResumeAndStop) {
    Rig rig;
    auto broken = make_sim_mic(1, "SIM0001", "1.3.0.0", plausible_state("1.3.0.0"));
    broken->open_error = beacn::Error{beacn::ErrorKind::Refused, 0, "Permission denied opening the BEACN device"};
    rig.bus->add(broken);
    rig.start();
    ASSERT_TRUE(eventually([&] { return logged_count("could not open BEACN device at ") == 1; }));
    // The open is tried three times before the thread gives up and records the error text in
    // open_result.
    EXPECT_EQ(logged_count("open attempt "), 3u);
    {
        std::lock_guard g(rig.dm.restore->mutex);
        EXPECT_EQ(rig.dm.restore->open_result, "Permission denied opening the BEACN device");
    }
    auto list = device_list_request(rig.dm).wait();
    ASSERT_TRUE(list);
    // A device that could not be opened does not appear in the list.
    EXPECT_TRUE(list->empty());
    // The reconnect schedule belongs to a mic that was held and then lost; a mic that never opened
    // does not start it.
    EXPECT_EQ(logged_count("reconnect attempt "), 0u);

    // A working mic arrives, then a second one and a device that is no microphone.
    auto mic = make_sim_mic(2, "SIM0002", "1.3.0.0", plausible_state("1.3.0.0"));
    rig.bus->attach(mic);
    ASSERT_TRUE(rig.wait_presence(true));
    auto second = make_sim_mic(3, "SIM0003", "1.3.0.0", plausible_state("1.3.0.0"));
    rig.bus->attach(second);
    // Same vendor but another product, placed at address 9 so that the log line can be told apart.
    auto mix = std::make_shared<beacn::sim::SimDevice>(beacn::kBeacnVendorId, 0x0004, 9, "002", 9);
    rig.bus->attach(mix);
    ASSERT_TRUE(eventually([&] { return logged_count("ignoring BeacnMix at 2.9 (not an audio device)") == 1; }));
    // The simulated address is the bus id plus 4: id 2 is held at 1.6, and id 3 at 1.7 is turned
    // away.
    EXPECT_EQ(test::logged_starting("second BEACN device at "),
              std::vector<std::string>{"second BEACN device at 1.7 ignored; already holding 1.6"});
    rig.bus->detach(3);  // unplugging the second changes nothing
    EXPECT_TRUE(rig.published().connected);

    // A wake re-reads the mic and publishes.
    rig.clear_events();
    (void)rig.dm.sender->send(req::Resume{});
    ASSERT_TRUE(eventually([&] { return !rig.events("device:state").empty(); }));

    // The watcher ends: replug detection is off, requests still work.
    rig.bus->end_watch();
    ASSERT_TRUE(eventually([&] {
        return logged_count("beacn-lib hotplug watcher stopped; replug detection is off until restart") == 1;
    }));
    // Leaves a gain of 9 in the mic, which the file saved at the stop must contain.
    ASSERT_TRUE(device_send_set(rig.dm, "micGain", 9));

    // Stopping saves last-known-good with the mic's last state.
    fs::remove(rig.data() / "last-known-good.json");
    // stop() joins the thread, so the file is complete when it is read. It was removed just
    // before, so this copy can only come from the stop.
    rig.stop();
    EXPECT_NE(read_text(rig.data() / "last-known-good.json").find("\"micGain\": 9"), std::string::npos);
    EXPECT_EQ(logged_count("device thread stopped"), 1u);
    EXPECT_EQ(device_send_set(rig.dm, "micGain", 9).error(), kNotRunning);
    // A stopped thread also leaves the published state disconnected, so readers of the snapshot do
    // not go on seeing a mic.
    EXPECT_FALSE(device_state_snapshot(rig.dm).connected);
}

}  // namespace
}  // namespace bnk::device
