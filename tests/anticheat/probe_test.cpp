// The probe's readings: boot options and code integrity, the driver store's listing of
// the product's package and its signer, and whether the driver's endpoints are there.
#include <gtest/gtest.h>

#include "anticheat/probe.hpp"
#include "harness.hpp"
#include "platform/sim/sim_audio.hpp"
#include "platform/sim/sim_clock.hpp"

using namespace bnk::anticheat;

// Feeds fixed text, bit masks and simulated endpoints to the probe's functions and compares what
// comes back, so the results don't depend on the machine running the tests. Boot flags gather in
// one BootOptions value, first from the option string and then from the code integrity mask, with
// its JSON form checked along the way. The driver checks follow a pipeline: listing text becomes
// packages, packages plus a loaded flag become one DriverInfo, and that becomes JSON. The endpoint
// check stands apart and works on simulated audio devices.
TEST(SystemProbe, BootOptionsAndCodeIntegrity) {
    struct Case {
        const char* options;
        bool test, noIntegrity, debug;
    };
    const Case cases[] = {
        {" NOEXECUTE=OPTIN  TESTSIGNING  NOVGA", true, false, false},
        {"testsigning", true, false, false},
        {"DEBUGPORT=COM1", false, false, true},
        {"DEBUGPORT", false, false, false},
        {"/DEBUG", false, false, false},
        {"DISABLE_INTEGRITY_CHECKS\u3000DEBUG", false, true, true},
        {"", false, false, false},
    };
    for (const auto& c : cases) {
        // A new value for each row, so a flag set by an earlier row can't pass for this row's
        // result.
        BootOptions b;
        apply_start_options(b, c.options);
        EXPECT_EQ(b.testSigning, c.test) << c.options;
        EXPECT_EQ(b.noIntegrityChecks, c.noIntegrity) << c.options;
        EXPECT_EQ(b.kernelDebug, c.debug) << c.options;
    }
    // An untouched value separates "off" from "not read": the three option flags start false,
    // while secureBoot and hvci are null until something sets them.
    BootOptions b;
    EXPECT_EQ(boot_options_json(b),
              R"({"testSigning":false,"noIntegrityChecks":false,"kernelDebug":false,"secureBoot":null,"hvci":null})");
    // This mask raises testSigning and hvci and leaves kernelDebug false. secureBoot is set by
    // hand, and its JSON then changes from null to false.
    apply_code_integrity(b, 0x02 | 0x400);
    b.secureBoot = false;
    EXPECT_EQ(boot_options_json(b),
              R"({"testSigning":true,"noIntegrityChecks":false,"kernelDebug":false,"secureBoot":false,"hvci":true})");
    apply_code_integrity(b, 0x80);  // never clears test signing
    EXPECT_TRUE(b.testSigning);
    EXPECT_TRUE(b.kernelDebug);
    // Unlike testSigning, hvci follows the latest mask: the first call made it true and this one
    // takes it back to false.
    EXPECT_EQ(b.hvci, false);
}

TEST(SystemProbe, DriverPackagesAndTheirSigner) {
    const std::string listing =
        "Microsoft PnP Utility\r\n\r\n"
        "Published Name:     oem12.inf\r\n"
        "Original Name:      brannock.inf\r\n"
        "Provider Name:      Brannock\r\n"
        "Driver Version:     05/01/2026 1.0.10.0\r\n"
        "Signer Name:        Brannock Test Signing\r\n"
        "Attributes:         Test, Extra\r\n"
        "                    Continued, with comma\r\n"
        "\r\n"
        "Published Name:     oem7.inf\r\n"
        "Original Name:      BRANNOCK.INF\r\n"
        "Driver Version:     04/01/2026 1.0.3.0\r\n"
        "Signer Name:        Microsoft Windows Hardware Compatibility Publisher\r\n"
        "\r\n"
        "Published Name:     oem3.inf\r\n"
        "Original Name:      other.inf\r\n";
    // The banner yields no package. The third block ends without a blank line after it and must
    // still be counted, which gives three.
    auto packages = parse_driver_packages(listing);
    ASSERT_EQ(packages.size(), 3u);
    EXPECT_EQ(packages[0].publishedName, "oem12.inf");
    // The first attribute line is split at its comma, but the indented continuation is kept whole,
    // comma included: three entries, not four.
    EXPECT_EQ(packages[0].attributes, (std::vector<std::string>{"Test", "Extra", "Continued, with comma"}));
    EXPECT_EQ(packages[1].originalName, "BRANNOCK.INF");
    EXPECT_TRUE(packages[2].signerName.empty());

    // The numerically newest package wins, not the textually larger one.
    auto info = driver_info_from(packages, true);
    // The third version part decides, 10 against 3, so oem12.inf is chosen although oem7.inf has
    // the hardware publisher's signature. The version text keeps its date, and the loaded flag
    // passed in comes back as the last field.
    EXPECT_EQ(info, (DriverInfo{"testSigned", "Brannock Test Signing", "05/01/2026 1.0.10.0", "oem12.inf", true}));
    EXPECT_EQ(driver_info_json(info),
              R"({"state":"testSigned","signer":"Brannock Test Signing","version":"05/01/2026 1.0.10.0","published":"oem12.inf","loaded":true})");

    auto with_signer = [](std::string signer, std::vector<std::string> attributes = {}) {
        DriverPackage p;
        p.publishedName = "oem1.inf";
        p.originalName = "brannock.inf";
        p.signerName = std::move(signer);
        p.attributes = std::move(attributes);
        return driver_info_from({p}, false).state;
    };
    // For this signer the attribute makes the difference: with "Attested" the package is
    // attestation signed, and without it the same name means WHQL.
    EXPECT_EQ(with_signer("Microsoft Windows Hardware Compatibility Publisher", {"Attested"}), "attestationSigned");
    EXPECT_EQ(with_signer("Microsoft Windows Hardware Compatibility Publisher"), "whqlSigned");
    // The signer's name alone is enough here, as no attribute is given. A package that was found
    // but names no signer is still otherSigner, not unknown.
    EXPECT_EQ(with_signer("Contoso Test CA"), "testSigned");
    EXPECT_EQ(with_signer("Contoso Ltd"), "otherSigner");
    EXPECT_EQ(with_signer(""), "otherSigner");

    // No package of ours: not installed, unless nothing was listed or the endpoints are there.
    const std::vector<DriverPackage> others{packages[2]};
    EXPECT_EQ(driver_info_from(others, false), (DriverInfo{"notInstalled", {}, {}, {}, false}));
    EXPECT_EQ(driver_info_from(others, true).state, "unknown");
    EXPECT_EQ(driver_info_from({}, false).state, "unknown");
    EXPECT_EQ(driver_info_json(driver_info_from({}, false)),
              R"({"state":"unknown","signer":null,"version":null,"published":null,"loaded":false})");

    // The date in front is dropped and only the dotted part is parsed.
    EXPECT_EQ(parse_driver_version("06/21/2006 10.0.19041.1"), (std::vector<std::uint32_t>{10, 0, 19041, 1}));
    // Each part between dots gives one number: the empty part and "x" become 0, and "+7" becomes
    // 7. Blank text still gives a single 0, not an empty list.
    EXPECT_EQ(parse_driver_version("1..x.+7"), (std::vector<std::uint32_t>{1, 0, 0, 7}));
    EXPECT_EQ(parse_driver_version("  "), (std::vector<std::uint32_t>{0}));
}

TEST(SystemProbe, TheDriversEndpointsArePresent) {
    bnk::platform::sim::SimAudio audio(std::make_shared<bnk::platform::sim::SimClock>());
    EXPECT_FALSE(virtual_driver_installed(audio));
    // Endpoints add up in the same SimAudio, so the order of the checks matters. A name that
    // merely begins with "Brannock" must not count, while the microphone added next, with
    // "Brannock Virtual Audio" in its name, does.
    audio.add_endpoint(bnk::platform::sim::SimEndpointSetup::speakers("{0.0.0.00000000}.{a}", "Brannock-ish Speakers (Realtek)"));
    EXPECT_FALSE(virtual_driver_installed(audio));
    audio.add_endpoint(bnk::platform::sim::SimEndpointSetup::microphone("{0.0.1.00000000}.{b}", "Microphone (Brannock Virtual Audio)"));
    EXPECT_TRUE(virtual_driver_installed(audio));
}
