/*
 * Checks how an audio device gets from a bus listing to an open handle: ids are classified, a
 * location is derived from the bus description, and the device at that location is claimed and
 * asked for its version and serial. The separate steps are tested on literal values first; whole
 * opens then run against simulated devices on a bus with a simulated clock. The last test uses the
 * real libusb bus, so it accepts either outcome where USB access depends on the machine.
 */
#include <clocale>
#include <gtest/gtest.h>

#include "log_capture.hpp"
#include "sim_fixture.hpp"

using namespace beacn;
using Bytes = std::vector<std::uint8_t>;

TEST(DeviceKinds, Classification) {
    EXPECT_EQ(classify(0x33AE, 0x0001), DeviceType::BeacnMic);
    EXPECT_EQ(classify(0x33AE, 0x8001), DeviceType::BeacnMic);
    EXPECT_EQ(classify(0x33AE, 0x0003), DeviceType::BeacnStudio);
    EXPECT_EQ(classify(0x33AE, 0x0007), DeviceType::BeacnMixCreate);
    EXPECT_EQ(classify(0x33AE, 0x0004), DeviceType::BeacnMix);
    // 0x0002, 0x0005 and 0x0006 lie between known product ids, so a range check in place of exact
    // matches would fail here.
    for (std::uint16_t pid : {0x0002, 0x0005, 0x0006, 0x1234}) EXPECT_FALSE(classify(0x33AE, pid));
    // The vendor takes part as well: product 0x0001 is a microphone only under vendor 0x33AE.
    EXPECT_FALSE(classify(0x1234, 0x0001));
    EXPECT_EQ(to_string(DeviceType::BeacnMixCreate), "BeacnMixCreate");
}

TEST(Locations, BusNormalisationAndIdentity) {
    auto loc = [](const char* bus, std::uint32_t id = 1, std::uint8_t addr = 5) {
        return location_of(UsbDeviceDescription{0x33AE, 1, id, bus, addr});
    };
    // Bus text that reads as an unsigned number is rewritten in plain decimal, so "007" and "+7"
    // both give "7". Other text, the empty string included, is kept as it is.
    EXPECT_EQ(loc("007").bus, "7");
    EXPECT_EQ(loc("+7").bus, "7");
    EXPECT_EQ(loc("usb-7").bus, "usb-7");
    EXPECT_EQ(loc("").bus, "");
    EXPECT_EQ(loc("-7").bus, "-7");
    // 4294967296 is 2^32, one past the largest 32-bit value; it must come through whole and not
    // wrap to 0.
    EXPECT_EQ(loc("4294967296").bus, "4294967296");
    // The printed form is the normalised bus, a dot and the address; the id is left out of it.
    EXPECT_EQ(loc("007").to_string(), "7.5");
    EXPECT_EQ(loc("1", 1, 5), loc("001", 1, 5));
    // The id counts in equality, so another device at the same bus and address is a different
    // location.
    EXPECT_NE(loc("1", 1, 5), loc("1", 2, 5));
    // The id has a fixed width: 16 lower-case hex digits, which is 64 bits.
    EXPECT_EQ(loc("1").id.size(), 16u);
    EXPECT_EQ(loc("1").id.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Locations, SipHashCoreMatchesTheReferenceVector) {
    // SipHash-2-4 reference: key 00..0f, message 00..0e.
    unsigned char msg[15];
    // Fifteen bytes make one full 8-byte word and a 7-byte tail, so both the word loop and the
    // tail handling are exercised.
    for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
    // SipHash reads its key low byte first, so key bytes 00..07 become 0x0706050403020100. The
    // last two arguments are the round counts.
    EXPECT_EQ(siphash(msg, 15, 0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull, 2, 4), 0xa129ca6149be45e5ull);
}

TEST(OpenReply, VersionWordsAndSerials) {
    // Bytes 4 to 7 are a little-endian word, here 0x120000BC. Its top four bits give 1, the next
    // four 2, the next eight 0 and the low sixteen 0x00BC, or 188.
    auto v = parse_open_reply(Bytes{0, 0, 0, 0, 0xBC, 0x00, 0x00, 0x12});
    ASSERT_TRUE(v);
    EXPECT_EQ(v->version, (FirmwareVersion{1, 2, 0, 188}));
    EXPECT_EQ(v->serial, "");
    // All bits set gives the largest value of each field, which pins their widths at 4, 4, 8 and
    // 16 bits.
    EXPECT_EQ(parse_open_reply(Bytes{0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF})->version,
              (FirmwareVersion{15, 15, 255, 65535}));
    // The first four bytes may hold anything. The serial starts at byte 8 and ends at the first
    // zero, so "XYZ" is dropped, and cleaning takes out the dash and the space.
    auto s = parse_open_reply(Bytes{9, 9, 9, 9, 0, 0, 0, 0x13, 'A', 'B', '-', '1', '2', ' ', '3', 0, 'X', 'Y', 'Z'});
    EXPECT_EQ(s->serial, "AB123");
    // Seven bytes are one short of the version word's end at byte 8.
    EXPECT_EQ(parse_open_reply(Bytes(7, 0)).error().text, "failed to fill whole buffer");
    // Accented letters stay; invalid sequences and punctuation go.
    EXPECT_EQ(clean_serial(Bytes{'C', 0xC3, 0xA9, 0xFF, '!', '9', 0xE2, 0x80, 0x94}), "C\xC3\xA9" "9");
}

// The same bytes clean the same way whatever the machine's locale: letters and digits of
// other scripts stay, marks of punctuation and symbols go.
TEST(Opening, SerialCleaningIgnoresTheLocale) {
    const Bytes serial{0xE5, 0xAD, 0x97,        // CJK ideograph: a letter
                       0xD9, 0xA3,              // Arabic-Indic digit three
                       0xE2, 0x85, 0xA7,        // Roman numeral eight (Nl)
                       0xC2, 0xB2,              // superscript two (No)
                       0xE2, 0x82, 0xAC,        // euro sign
                       0xC2, 0xA0, 'z'};        // no-break space
    // The euro sign and the no-break space are gone. The z may follow \xB2 directly because it is
    // not a hex digit and so cannot extend the escape.
    const std::string want = "\xE5\xAD\x97\xD9\xA3\xE2\x85\xA7\xC2\xB2z";
    for (const char* locale : {"C", "POSIX", "C.UTF-8"}) {
        // setlocale returns null for a locale the machine does not have; that one is skipped
        // instead of failing the test.
        if (!std::setlocale(LC_ALL, locale)) continue;
        EXPECT_EQ(clean_serial(serial), want) << locale;
    }
    // The locale belongs to the whole process, so it is put back for the tests that run after this
    // one.
    std::setlocale(LC_ALL, "C");
}

TEST(Opening, MicAndStudioOpenWithTheHandshake) {
    LogCapture logs;
    SimRig rig;
    auto mic = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x8001, 11, "007", 5);
    mic->version_word = 0x120000BC;
    mic->serial_bytes = {'A', 'B', '-', '1', '2', ' ', '3', 0, 'X'};
    rig.bus->add(mic);
    // The device sits on bus "007" while its location says "7", so the lookup has to compare
    // normalised bus names.
    auto dev = open_audio_device(*rig.bus, location_of(mic->description()));
    ASSERT_TRUE(dev) << dev.error().text;
    EXPECT_EQ((*dev)->device_type(), DeviceType::BeacnMic);
    EXPECT_EQ((*dev)->serial(), "AB123");
    EXPECT_EQ((*dev)->version(), (FirmwareVersion{1, 2, 0, 188}));
    EXPECT_EQ((*dev)->product_id(), 0x8001);
    // Opening must have selected alternate setting 1 by the time it returns.
    EXPECT_EQ(mic->alternate_setting(), 1);
    // The order of the first two writes is fixed, 0xA0 before 0xA1; further writes during opening
    // are allowed.
    ASSERT_GE(mic->writes().size(), 2u);
    EXPECT_EQ(mic->writes()[0], (Bytes{0, 0, 0, 0xA0}));
    EXPECT_EQ(mic->writes()[1], (Bytes{0, 0, 0, 0xA1}));
    // The log line shows the bus text as the system reported it, "007", not the normalised "7".
    EXPECT_TRUE(logs.has("Loaded Device, Location: 007.5, Serial: AB123, Version: 1.2.0.188"));

    auto studio = sim::SimDevice::studio(12, "2", 9);
    rig.bus->add(studio);
    auto sdev = open_audio_device(*rig.bus, location_of(studio->description()));
    ASSERT_TRUE(sdev);
    EXPECT_EQ((*sdev)->device_type(), DeviceType::BeacnStudio);
}

TEST(Opening, RefusalsWithTheirTexts) {
    SimRig rig;
    auto odd = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x0002, 21, "1", 2);
    auto mix = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x0004, 22, "1", 3);
    auto create = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x0007, 23, "1", 4);
    auto other = std::make_shared<sim::SimDevice>(0x1234, 0x0001, 24, "1", 5);
    for (auto& d : {odd, mix, create, other}) rig.bus->add(d);
    // These devices are on the bus under the right vendor id but are not audio devices. That holds
    // for the unclassified product 0x0002 and for both mixers, which classify well.
    for (auto& d : {odd, mix, create})
        EXPECT_EQ(open_audio_device(*rig.bus, location_of(d->description())).error().text, "Unknown Device");
    // A device of another vendor counts as absent, although it is attached and its location is
    // exact.
    EXPECT_EQ(open_audio_device(*rig.bus, location_of(other->description())).error().text, "Device not found");
    EXPECT_EQ(open_audio_device(*rig.bus, location_of(UsbDeviceDescription{0x33AE, 1, 99, "9", 9})).error().text,
              "Device not found");

    // Neither device is put on the bus, so the product id has to be refused before the device is
    // looked for. The texts give ids in decimal: 32769 is 0x8001.
    auto studio = sim::SimDevice::studio(25, "1", 6);
    auto mic = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x8001, 26, "1", 7);
    EXPECT_EQ(open_mic(*rig.bus, studio->description()).error().text, "Expecting PIDs [1, 32769] but got 3");
    EXPECT_EQ(open_studio(*rig.bus, mic->description()).error().text, "Expecting PIDs [3] but got 32769");
}

TEST(Opening, EachStepCanFailAndLeavesNothingOpen) {
    SimRig rig;
    // One fault per case: script arms it on a fresh device, and text is the exact error the open
    // must return.
    struct Case {
        const char* name;
        std::function<void(sim::SimDevice&)> script;
        std::string text;
    };
    // The cases follow the steps of an open: device, interface, claim, alternate setting,
    // endpoints, then the handshake. The last case needs two stalls, because a single one is
    // cleared and retried.
    const Case cases[] = {
        {"open", [](sim::SimDevice& d) { d.open_error = Error{ErrorKind::Unknown, -3, "Permission denied"}; },
         "Permission denied"},
        {"no interface 3", [](sim::SimDevice& d) { d.has_interface3 = false; }, "Interface not found"},
        {"driver",
         [](sim::SimDevice& d) { d.claim_error = Error{ErrorKind::Unknown, 0, "incompatible driver is installed for this device"}; },
         "incompatible driver is installed for this device"},
        {"alt",
         [](sim::SimDevice& d) { d.alt_error = Error{ErrorKind::Unknown, 0, "can't change alternate setting while endpoints are in use"}; },
         "can't change alternate setting while endpoints are in use"},
        {"endpoint",
         [](sim::SimDevice& d) { d.in_endpoint_error = Error{ErrorKind::Unknown, 0, "incorrect endpoint type"}; },
         "incorrect endpoint type"},
        {"short reply", [](sim::SimDevice& d) { d.open_reply = Bytes(7, 0); }, "failed to fill whole buffer"},
        {"silent", [](sim::SimDevice& d) { d.open_reply = Bytes{}; d.fail_next(true, ErrorKind::Cancelled); },
         transfer_error_text(ErrorKind::Cancelled, 0)},
        {"stall twice", [](sim::SimDevice& d) { d.fail_next(false, ErrorKind::Stall, 2); },
         transfer_error_text(ErrorKind::Stall, 0)},
    };
    // Devices of earlier cases stay on the shared bus, so each case takes a new id and address to
    // keep its location unique.
    std::uint32_t id = 40;
    for (const auto& c : cases) {
        // A capture per case keeps a line logged by an earlier case from satisfying this one.
        LogCapture logs;
        ++id;
        auto d = std::make_shared<sim::SimDevice>(kBeacnVendorId, 0x0001, id, "1", std::uint8_t(id));
        c.script(*d);
        rig.bus->add(d);
        const auto t0 = rig.clock->now();
        auto r = open_audio_device(*rig.bus, location_of(d->description()));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text, c.text) << c.name;
        // Whichever step fails, the handles taken before it must have been released.
        EXPECT_EQ(d->open_handles(), 0) << c.name;
        // Measured on the simulated clock, so the silent case costs no real waiting. The bound is
        // tighter than the three seconds an ordinary request may take.
        EXPECT_LE(rig.clock->now() - t0, std::chrono::seconds(2)) << c.name;
        if (std::string(c.name) == "open") {
            EXPECT_TRUE(logs.has("Permission denied"));
        }
    }
}

TEST(LibusbBus, ListingAndWatchWorkOrFailWithText) {
    // Whatever this machine has (or lacks) in USB access, listing never fails and a
    // watch either starts and stops cleanly or reports why it cannot start.
    auto bus = usb::make_libusb_bus();
    auto listed = bus->list_devices();
    for (const auto& d : listed) EXPECT_FALSE(location_of(d).id.empty());
    auto [tx, rx] = make_channel<usb::WatchEvent>();
    // The sender is moved into the watch, so the receiver can see the stream end once the watch
    // lets go of it.
    auto watch = bus->start_watch(std::move(tx));
    if (watch) {
        watch->reset();  // stopping the watch ends its event stream
        // Events for devices already attached may be queued, so they are drained before the end of
        // the stream is checked.
        while (rx.try_recv()) {
        }
        EXPECT_TRUE(rx.disconnected());
    } else {
        EXPECT_FALSE(watch.error().text.empty());
    }
    // A location that is not attached is not found.
    EXPECT_EQ(open_audio_device(*bus, DeviceLocation{"0000000000000000", "999", 200}).error().text, "Device not found");
}
