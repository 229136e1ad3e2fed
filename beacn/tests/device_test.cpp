#include <gtest/gtest.h>

#include <cmath>

#include "beacn/audio/common.hpp"
#include "log_capture.hpp"
#include "sim_fixture.hpp"

using namespace beacn;

namespace {
std::uint32_t word_of(float f) { return std::bit_cast<std::uint32_t>(f); }

std::shared_ptr<sim::SimDevice> mic_at(std::uint32_t word) {
    auto d = sim::SimDevice::mic();
    d->version_word = word;
    return d;
}
constexpr std::uint32_t kFw131 = 0x13010000;
constexpr std::uint32_t kFw130 = 0x13000000;
}  // namespace

TEST(HandleMessage, GetFetchesAndSetWritesAndReadsBack) {
    SimRig rig;
    auto d = mic_at(kFw131);
    d->set_register(0x001605, word_of(6.0f));
    auto dev = rig.open(d);
    ASSERT_TRUE(dev);

    const auto before = d->writes().size();
    auto got = dev->handle_message(Compressor::GetRatio(ProcessingMode::Advanced));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(to_string(*got), "Compressor(Ratio(Advanced, CompressorRatio(6.0)))");
    ASSERT_EQ(d->writes().size(), before + 1);
    EXPECT_EQ(d->writes().back(), (std::vector<std::uint8_t>{0x05, 0x16, 0x00, 0xA3}));

    auto set = dev->handle_message(Compressor::MakeupGain(ProcessingMode::Simple, MakeUpGain{3.5f}));
    ASSERT_TRUE(set) << set.error().text;
    EXPECT_EQ(to_string(*set), "Compressor(MakeupGain(Simple, MakeUpGain(3.5)))");
    const auto w = d->writes();
    ASSERT_EQ(w.size(), before + 3);  // the 8-byte write, then the read-back request
    EXPECT_EQ(w[before + 1], (std::vector<std::uint8_t>{0x05, 0x05, 0x00, 0xA4, 0x00, 0x00, 0x60, 0x40}));
    EXPECT_EQ(w[before + 2], (std::vector<std::uint8_t>{0x05, 0x05, 0x00, 0xA3}));
    EXPECT_EQ(d->register_value(0x000505), word_of(3.5f));
}

TEST(HandleMessage, DeviceKindRefusalsSendNothing) {
    LogCapture logs;
    SimRig rig;
    auto studio_dev = sim::SimDevice::studio();
    auto studio = rig.open(studio_dev);
    auto mic_dev = sim::SimDevice::mic(7, "003", 9);
    auto mic = rig.open(mic_dev);
    const auto sw = studio_dev->writes().size(), mw = mic_dev->writes().size();

    auto r = studio->handle_message(Headphones::GetMicMonitor());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Cannot Fetch, Message not valid for this device.");
    EXPECT_FALSE(r.error().is_transfer());
    EXPECT_TRUE(logs.has("Cannot Fetch, Message not valid for this device:"));
    EXPECT_TRUE(logs.has("Headphones(GetMicMonitor)"));

    auto s = mic->handle_message(Lighting::StudioMode(StudioLightingMode::PeakMeter));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "Command Sent, Message not valid for this device");
    EXPECT_TRUE(logs.has("Command Sent, Message not valid for this device:"));
    EXPECT_EQ(studio_dev->writes().size(), sw);
    EXPECT_EQ(mic_dev->writes().size(), mw);

    const struct {
        Message m;
        bool mic_ok, studio_ok;
    } table[] = {
        {Headphones::GetMicChannelsLinked(), true, false},  {Headphones::StudioChannelsLinked(true), false, true},
        {Headphones::GetMicClassCompliant(), true, false},  {Headphones::GetStudioDriverless(), false, true},
        {Headphones::GetStudioMicMonitor(), false, true},   {Lighting::GetMode(), true, false},
        {MicSetup::GetMicGain(), true, false},              {MicSetup::GetStudioMicGain(), false, true},
        {MicSetup::StudioPhantomPower(true), false, true},  {Headphones::GetFXEnabled(), true, true},
        {Lighting::GetColour1(), true, true},               {Controls::GetMono(), true, true},
    };
    for (const auto& row : table) {
        EXPECT_EQ(mic->message_valid_for_device(row.m), row.mic_ok) << to_string(row.m);
        EXPECT_EQ(studio->message_valid_for_device(row.m), row.studio_ok) << to_string(row.m);
    }
}

TEST(HandleMessage, FirmwareBoundsWithTheirWarnLines) {
    SimRig rig;
    struct Case {
        std::uint32_t word;
        Message m;
        bool ok;
        const char* compare;  // the second warn line when refused
    };
    // Version words: major.minor in the top byte, patch next, build in the low 16 bits.
    const Case cases[] = {
        {0x120000BB, Headphones::GetMicClassCompliant(), false, "Device: 1.2.0.187 < 1.2.0.188"},
        {0x120000BC, Headphones::GetMicClassCompliant(), true, nullptr},
        {0x120901F4, Controls::GetMono(), false, "Device: 1.2.9.500 < 1.3.0.0"},
        {kFw130, Controls::GetMono(), true, nullptr},
        {0x13000001, BassEnhancement::GetDrive(), false, "Device: 1.3.0.1 > 1.3.0.0"},
        {0x13000001, EQHPLegacy::GetAmount(HPEQBand::Mids), false, "Device: 1.3.0.1 > 1.3.0.0"},
        {0x12090000, EQHPLegacy::GetAmount(HPEQBand::Mids), true, nullptr},
        {0x13000001, Subwoofer::GetMix(), false, "Device: 1.3.0.1 > 1.3.0.0"},
        {0x20000000, EQHeadphones::GetLinked(), true, nullptr},
        {0x10000000, EQHeadphones::GetLinked(), true, nullptr},
    };
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        ++id;
        auto scripted = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x8001, id, "1", std::uint8_t(id));
        scripted->version_word = c.word;
        auto dev = rig.open(scripted);
        LogCapture logs;
        ASSERT_TRUE(dev);
        EXPECT_EQ(dev->message_valid_for_firmware(c.m), c.ok) << to_string(c.m) << " on " << dev->version().to_string();
        if (!c.ok) {
            auto warns = logs.texts(LogLevel::Warn);
            ASSERT_EQ(warns.size(), 3u);
            EXPECT_EQ(warns[0], "Command Sent not valid for this firmware version:");
            EXPECT_EQ(warns[1], c.compare);
            EXPECT_EQ(warns[2], to_string(c.m));
            auto r = dev->handle_message(c.m);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, "Command is not valid for this firmware version");
        }
    }
}

TEST(HandleMessage, DriveOnExactly130PassesTheFirmwareCheckButHasNoKey) {
    SimRig rig;
    auto dev = rig.open(mic_at(kFw130));
    auto r = dev->handle_message(BassEnhancement::GetDrive());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "Unexpected Bass Enhancement Key");
}

TEST(HandleMessage, BalanceIsWrittenAsFloatAndNotVerified) {
    SimRig rig;
    auto d = mic_at(kFw131);
    auto dev = rig.open(d);
    auto r = dev->handle_message(Controls::Balance(Balance{-20}));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(to_string(*r), "Controls(Balance(Balance(-20)))");
    const auto w = d->writes();
    EXPECT_EQ(w[w.size() - 2], (std::vector<std::uint8_t>{0x0C, 0x00, 0x00, 0xA4, 0x00, 0x00, 0xA0, 0xC1}));
    EXPECT_EQ(d->register_value(0x00000C), 0xFFFFFFECu);
}

TEST(HandleMessage, ReadBackThatDiffersFailsAfterTheWrite) {
    LogCapture logs;
    SimRig rig;
    auto d = mic_at(kFw131);
    d->set_register(0x000209, word_of(10.0f));
    d->freeze(0x000209);
    auto dev = rig.open(d);
    auto r = dev->handle_message(Suppressor::GetEnabled());
    ASSERT_TRUE(r);
    auto s = dev->handle_message(Suppressor::Amount(Percent{2.0f}));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text, "Value was not changed on the device!");
    EXPECT_TRUE(logs.has("Send Failed: Expecting: [0, 0, 0, 64] != Received: [0, 0, 32, 65]"));
}

TEST(HandleMessage, ReplyThatDoesNotDecodeIsRefused) {
    SimRig rig;
    auto d = mic_at(kFw131);
    d->set_register(0x001100, 9);  // headphone type 9 does not exist
    auto dev = rig.open(d);
    EXPECT_EQ(dev->handle_message(Headphones::GetHeadphoneType()).error().text, "Could not Find Value");
    d->queue_reply({0x00, 0x11, 0x00, 0xA4, 1, 0, 0});
    EXPECT_EQ(dev->handle_message(Headphones::GetHeadphoneType()).error().text, "Invalid Response Length Received");
    d->queue_reply({0x00, 0x12, 0x00, 0xA4, 1, 0, 0, 0});
    EXPECT_EQ(dev->handle_message(Headphones::GetHeadphoneType()).error().text, "Invalid Response Received");
}

TEST(HandleMessage, WholeDeviceReadOnTheSimulatedMic) {
    SimRig rig;
    for (std::uint32_t word : {0x120000BCu, kFw130, kFw131}) {
        auto d = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x8001, word, "1", std::uint8_t(word & 0x7F));
        d->version_word = word;
        auto dev = rig.open(d);
        ASSERT_TRUE(dev);
        auto list = whole_device_getters(DeviceType::BeacnMic, dev->version());
        ASSERT_TRUE(list);
        // Give every parameter a value its decoder accepts.
        for (const auto& get : *list) {
            const auto key = *parameter_key(get, dev->version());
            for (std::uint32_t raw : {word_of(1.0f), 1u, word_of(-80.0f), word_of(1000.0f), 5u}) {
                const std::uint8_t rep[8] = {std::uint8_t(key), std::uint8_t(key >> 8), std::uint8_t(key >> 16), 0xA4,
                                             std::uint8_t(raw), std::uint8_t(raw >> 8), std::uint8_t(raw >> 16),
                                             std::uint8_t(raw >> 24)};
                if (decode_reply(rep, false, dev->version())) {
                    d->set_register(key, raw);
                    break;
                }
            }
        }
        for (const auto& get : *list) {
            auto r = dev->handle_message(get);
            if (dev->version() == FirmwareVersion{1, 3, 0, 0} && std::holds_alternative<EQHeadphones>(get)) {
                // Exactly 1.3.0.0 asks for both headphone equalisers but reads group 3 as the legacy one.
                if (r) {
                    EXPECT_TRUE(std::holds_alternative<EQHPLegacy>(*r)) << to_string(*r);
                }
                continue;
            }
            ASSERT_TRUE(r) << to_string(get) << ": " << r.error().text;
            EXPECT_TRUE(is_set(*r));
            EXPECT_EQ(parameter_name(*r), parameter_name(get));
        }
    }
}

TEST(Levels, RepliesOfTheStatedLengths) {
    SimRig rig;
    auto d = mic_at(kFw131);
    d->level_reply_length[0] = 68;
    auto dev = rig.open(d);
    auto l1 = dev->fetch_levels(LevelData::GetLevels1());
    ASSERT_TRUE(l1) << l1.error().text;
    EXPECT_EQ(l1->kind, LevelData::Kind::Levels1);
    ASSERT_EQ(l1->count, 16u);
    EXPECT_FLOAT_EQ(l1->readings[0], 20.0f * std::log10(4.0f / 400));  // offset 4, in decibels
    EXPECT_FLOAT_EQ(l1->readings[3], 16.0f / 400);                     // offset 16, as sent
    EXPECT_EQ(d->writes().back(), (std::vector<std::uint8_t>{0, 0, 0, 0xA5}));

    for (auto req : {LevelData::GetLevels2(), LevelData::GetLevels3()}) {
        d->level_reply_length[level_request_byte(req.kind)] = 68;
        auto l = dev->fetch_levels(req);
        ASSERT_TRUE(l) << l.error().text;
        EXPECT_EQ(l->count, 14u);
        EXPECT_FLOAT_EQ(l->readings[13], 20.0f * std::log10(56.0f / 400));
    }

    d->level_reply_length[0] = 67;
    EXPECT_EQ(dev->fetch_levels(LevelData::GetLevels1()).error().text,
              "Invalid response length: expected at least 68 bytes, got 67");
    const auto writes = d->writes().size();
    LevelData reply;
    reply.kind = LevelData::Kind::Levels2;
    EXPECT_EQ(dev->fetch_levels(reply).error().text, "Message is not a valid request");
    EXPECT_EQ(d->writes().size(), writes);
}

TEST(Levels, StudioReadsFurtherIntoTheReply) {
    SimRig rig;
    auto s = sim::SimDevice::studio();
    auto dev = rig.open(s);
    auto l3 = dev->fetch_levels(LevelData::GetLevels3());  // the sim answers 184 bytes
    ASSERT_TRUE(l3) << l3.error().text;
    EXPECT_FLOAT_EQ(l3->readings[0], 20.0f * std::log10(128.0f / 400));
    s->level_reply_length[6] = 183;
    EXPECT_EQ(dev->fetch_levels(LevelData::GetLevels3()).error().text, "failed to fill whole buffer");
    s->level_reply_length[4] = 127;
    EXPECT_EQ(dev->fetch_levels(LevelData::GetLevels2()).error().text, "failed to fill whole buffer");
}

TEST(FirmwareText, ParseFirmwareVersion) {
    const struct {
        const char* text;
        FirmwareVersion v;
    } cases[] = {
        {"1.2.0.188", {1, 2, 0, 188}}, {"1.3", {1, 3, 0, 0}},         {"", {0, 0, 0, 0}},
        {"a1.2", {0, 2, 0, 0}},        {"1..2", {1, 0, 2, 0}},         {"1.2.3.4.5", {1, 2, 3, 4}},
        {"+1.-2", {1, 0, 0, 0}},       {"99999999999.5", {0, 5, 0, 0}}, {"4294967295.1", {4294967295u, 1, 0, 0}},
        {" 1.2", {0, 2, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_firmware_version(c.text), c.v) << c.text;
}

TEST(Release, DroppingTheDeviceClosesItAndLogs) {
    LogCapture logs;
    SimRig rig;
    auto d = sim::SimDevice::studio();
    auto dev = rig.open(d);
    EXPECT_EQ(d->open_handles(), 1);
    dev.reset();
    EXPECT_EQ(d->open_handles(), 0);
    EXPECT_TRUE(logs.has("Dropping BeacnStudio"));
}
