/*
 * Checks the request and reply layer on two levels: frame builders and parsers on literal bytes,
 * then whole exchanges through an opened simulated device. The exchange tests arm a fault, send a
 * request and look at the error kind, the halts cleared and the writes that arrived. Opening a
 * device writes to it too, so write counts are compared with a count taken after the open.
 */
#include <gtest/gtest.h>

#include "beacn/transfer.hpp"
#include "log_capture.hpp"
#include "sim_fixture.hpp"

using namespace beacn;
using Bytes = std::vector<std::uint8_t>;

TEST(Framing, CommandFrames) {
    const std::uint8_t payload[] = {0x01, 0x02};
    // Two payload bytes give a body of 2 + 8 = 10, sent as 0A 00 00 before the marker 0xAC, and an
    // inner length of 2 + 6 = 8. Six fixed bytes close the frame, 14 bytes in all.
    EXPECT_EQ(*command_frame(0x10, payload),
              (Bytes{0x0A, 0x00, 0x00, 0xAC, 0x08, 0x10, 0x01, 0x02, 0x00, 0xCD, 0xCD, 0xCD, 0xCD, 0x00}));
    // With no payload the fixed parts remain: body 8, inner length 6, 12 bytes in all.
    EXPECT_EQ(*command_frame(0x42, {}), (Bytes{0x08, 0x00, 0x00, 0xAC, 0x06, 0x42, 0x00, 0xCD, 0xCD, 0xCD, 0xCD, 0x00}));
    // 250 is the smallest payload whose inner length, n + 6, no longer fits in one byte. The body
    // is 258, or 0x0102, and four head bytes make it 262.
    const Bytes big(250, 0x55);
    auto f = command_frame(0x01, big);
    ASSERT_EQ(f->size(), 262u);
    EXPECT_EQ((*f)[0], 258 & 0xFF);  // head carries 258
    EXPECT_EQ((*f)[1], 1);
    EXPECT_EQ((*f)[4], 0x00);  // 256 kept to 8 bits
}

TEST(Framing, RequestBytes) {
    // Keys go out low byte first in three bytes, so 0x012202 becomes 02 22 01, and the marker
    // takes the fourth place.
    EXPECT_EQ(value_request_bytes(0x012202), (std::array<std::uint8_t, 4>{0x02, 0x22, 0x01, 0xA3}));
    EXPECT_EQ(value_write_bytes(0x00000C, 0xC1A00000),
              (std::array<std::uint8_t, 8>{0x0C, 0x00, 0x00, 0xA4, 0x00, 0x00, 0xA0, 0xC1}));
    EXPECT_EQ(data_request_bytes(6), (std::array<std::uint8_t, 4>{6, 0, 0, 0xA5}));
}

TEST(Framing, ValueReplyChecks) {
    const std::uint32_t key = 0x012202;
    const Bytes good{0x02, 0x22, 0x77, 0xA4, 1, 2, 3, 4};  // the third byte is not compared
    EXPECT_TRUE(check_value_reply(good, key));
    // The length must be exactly eight; a longer reply is refused just as a shorter one is, before
    // its content is looked at.
    for (const Bytes& b : {Bytes(7, 0), Bytes(9, 0), Bytes{}}) {
        auto r = check_value_reply(b, key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "Invalid Response Length Received");
    }
    // Each reply has one wrong byte: the first key byte, the second, and a marker of 0xA3 where
    // 0xA4 is due.
    for (const Bytes& b : {Bytes{0x03, 0x22, 0x01, 0xA4, 0, 0, 0, 0}, Bytes{0x02, 0x23, 0x01, 0xA4, 0, 0, 0, 0},
                           Bytes{0x02, 0x22, 0x01, 0xA3, 0, 0, 0, 0}}) {
        auto r = check_value_reply(b, key);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "Invalid Response Received");
    }
}

namespace {
// Builds a reply from entries of length, kind and text. extra_len appends zero bytes that are
// counted in the stated length, so the parser meets a zero-length entry inside its data.
Bytes info_reply(std::initializer_list<std::pair<std::string, std::uint8_t>> entries, std::size_t extra_len = 0) {
    Bytes body;
    for (const auto& [text, kind] : entries) {
        body.push_back(static_cast<std::uint8_t>(text.size()));
        body.push_back(kind);
        body.insert(body.end(), text.begin(), text.end());
    }
    const std::size_t len = body.size() + extra_len;
    Bytes r(4 + len, 0);
    r[0] = std::uint8_t(len);
    r[1] = std::uint8_t(len >> 8);
    r[2] = std::uint8_t(len >> 16);
    // The parser does not read the fourth byte; a value other than zero shows that.
    r[3] = 0xEE;
    for (std::size_t i = 0; i < body.size(); ++i) r[4 + i] = body[i];
    return r;
}
}  // namespace

TEST(DeviceInfo, ParsingSortingAndRefusals) {
    // A length of 0xFFFFFF means there is no list, which differs from the empty list that a length
    // of 0 gives below.
    EXPECT_EQ(*parse_device_info(Bytes{0xFF, 0xFF, 0xFF, 0}), DeviceInfo{});
    auto empty = parse_device_info(Bytes{0, 0, 0, 0});
    ASSERT_TRUE(empty && *empty);
    EXPECT_TRUE((*empty)->empty());

    auto sorted = parse_device_info(info_reply({{"beta", 1}, {"Alpha", 2}, {"alpha", 3}, {"x", 7}}));
    ASSERT_TRUE(sorted && *sorted);
    // "Alpha" and "alpha" are equal once lower-cased, so they keep their order of arrival. Kind 7
    // is out of range and becomes 0.
    const std::vector<DeviceInfoEntry> want{{"Alpha", 2}, {"alpha", 3}, {"beta", 1}, {"x", 0}};
    EXPECT_EQ(**sorted, want);

    // A zero length ends the list early.
    auto stop = parse_device_info(info_reply({{"one", 1}}, 5));
    ASSERT_TRUE(stop && *stop);
    EXPECT_EQ((*stop)->size(), 1u);

    // The entry takes 5 bytes. With the length set to 4 the reply still passes the overall size
    // check, 9 against 8, so the check on the entry itself must catch it.
    Bytes truncated = info_reply({{"abc", 1}});
    truncated[0] = 4;  // L says the entry does not fit
    EXPECT_EQ(parse_device_info(truncated).error().text, "Truncated Entry, aborting");

    // 0xff cannot start a UTF-8 sequence. The index in the message counts from the start of the
    // entry's text, not of the reply.
    Bytes bad = info_reply({{"a\xff", 1}});
    EXPECT_EQ(parse_device_info(bad).error().text, "invalid utf-8 sequence of 1 bytes from index 1");
    EXPECT_FALSE(parse_device_info(Bytes{1, 0}));
    EXPECT_FALSE(parse_device_info(Bytes{10, 0, 0, 0, 1}));  // shorter than L + 4
}

TEST(TransferLoop, StallIsClearedAndRetriedOnce) {
    SimRig rig;
    auto d = sim::SimDevice::mic();
    auto dev = rig.open(d);
    ASSERT_TRUE(dev);
    const auto writes_before = d->writes().size();
    // The first argument picks the direction: false makes writes fail, true makes reads fail.
    d->fail_next(false, ErrorKind::Stall, 1);
    EXPECT_TRUE(dev->request_value(0x000C01));
    EXPECT_EQ(d->clear_halts(), 1);
    EXPECT_EQ(d->writes().size(), writes_before + 1);  // the retry went through; the stalled one did not land

    d->fail_next(true, ErrorKind::Stall, 2);
    auto r = dev->request_value(0x000C01);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Stall);
    // The counter runs on from the first request: one clear there and one here.
    EXPECT_EQ(d->clear_halts(), 2);  // cleared once, second stall ends the transfer
}

TEST(TransferLoop, FailedHaltClearingIsLoggedAndEndsWithTheStall) {
    LogCapture logs;
    SimRig rig;
    auto d = sim::SimDevice::mic();
    auto dev = rig.open(d);
    d->clear_halt_error = Error{ErrorKind::Unknown, -9, "pipe error"};
    // A single stall would be recovered if the halt could be cleared. As that fails too, the
    // caller gets the stall and the clearing error goes to the log.
    d->fail_next(false, ErrorKind::Stall, 1);
    auto r = dev->request_value(0x000C01);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Stall);
    EXPECT_TRUE(logs.has("Failed to clear endpoint halt state: pipe error"));
}

TEST(TransferLoop, SilentDeviceTimesOutAfterThreeSecondsAndFreesTheLock) {
    SimRig rig;
    auto d = sim::SimDevice::mic();
    auto dev = rig.open(d);
    d->fail_next(true, ErrorKind::Cancelled, 1);
    const auto t0 = rig.clock->now();
    auto r = dev->request_value(0x000C01);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
    EXPECT_TRUE(r.error().is_transfer());
    // The write succeeds without delay, so the three seconds are the read's full time-out.
    EXPECT_EQ(rig.clock->now() - t0, std::chrono::seconds(3));
    EXPECT_TRUE(dev->transfer().lock.try_lock());
    dev->transfer().lock.unlock();
    // The stale reply of the timed-out request must not answer the next one: the sim
    // keeps it, so the next request reads the older answer and is checked against its key.
    EXPECT_TRUE(dev->request_value(0x000C01));
}

TEST(TransferLoop, DisconnectedDeviceFailsWithTheTransferKind) {
    SimRig rig;
    auto d = sim::SimDevice::mic();
    auto dev = rig.open(d);
    d->disconnect();
    auto r = dev->fetch_message(Controls::GetMono());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Disconnected);
    // An empty endpoint slot is opened again; a gone interface makes that fail as disconnected.
    dev->transfer().out.endpoint.reset();
    dev->transfer().out.interface.reset();
    EXPECT_EQ(dev->request_value(0x000C01).error().kind, ErrorKind::Disconnected);
}

TEST(StudioOnly, FramedCommandsAndDeviceInformation) {
    SimRig rig;
    auto studio = sim::SimDevice::studio();
    studio->device_info_reply = info_reply({{"serial", 1}, {"Firmware", 2}});
    auto dev = rig.open(studio);
    ASSERT_TRUE(dev);
    const std::uint8_t payload[] = {0x01, 0x02};
    ASSERT_TRUE(dev->write_command_frame(0x10, payload));
    // The simulated device records commands with the framing taken off, so this also shows that
    // the lengths were right.
    ASSERT_EQ(studio->commands().size(), 1u);
    EXPECT_EQ(studio->commands()[0].first, 0x10);
    EXPECT_EQ(studio->commands()[0].second, (Bytes{0x01, 0x02}));
    auto info = dev->read_device_info();
    ASSERT_TRUE(info && *info);
    ASSERT_EQ((*info)->size(), 2u);
    // Entries come back sorted without regard to case, so "Firmware" moves ahead of "serial".
    EXPECT_EQ((**info)[0].text, "Firmware");

    auto mic_dev = sim::SimDevice::mic(9, "002", 3);
    auto mic = rig.open(mic_dev);
    const auto writes = mic_dev->writes().size();
    EXPECT_EQ(mic->write_command_frame(0x10, payload).error().text, "This can only be executed on a Beacn Studio");
    EXPECT_EQ(mic->read_device_info().error().text, "This can only be executed on a Beacn Studio");
    // Both refusals must come before anything is sent to the microphone.
    EXPECT_EQ(mic_dev->writes().size(), writes);
}
