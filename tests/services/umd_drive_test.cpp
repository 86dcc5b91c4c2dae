/*
 * Checks the drive's activation state from three sides: direct stub calls, guest threads run by
 * the scripted kernel, and a drive registered without a kernel. Each test registers a UmdDrive
 * with a harness's runtime and then changes it by guest calls that pass a mode and the name of the
 * disc. A successful change shows in the drive stat, notifies the disc callback and may switch
 * threads. A refused one returns an error and leaves the state alone.
 */
#include "services/umd_drive.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "services/io/iso_image.hpp"
#include "tests/services/support/import_caller.hpp"
#include "tests/support/iso_writer.hpp"
#include "tests/support/temp_folder.hpp"

namespace {

using kelvra2::test::Events;
using kelvra2::test::Guest;
using kelvra2::test::hex;
using kelvra2::test::KernelHarness;
using kelvra2::test::kUnwrittenResult;
using kelvra2::umd::UmdDrive;

constexpr const char* kUmd = "sceUmdUser";
constexpr std::uint32_t kCheckMedium = 0x46EBB729;
constexpr std::uint32_t kGetDriveStat = 0x6B4A146C;
constexpr std::uint32_t kIgnored = 0x20628E6F;
constexpr std::uint32_t kActivate = 0xC6183D47;
constexpr std::uint32_t kDeactivate = 0xE83742BA;
constexpr std::uint32_t kWaitDriveStat = 0x8EF08FCE;
constexpr std::uint32_t kInvalid = 0x80010016;

// The drive never reads its disc; any valid image serves.
class UmdDriveTest : public ::testing::Test {
protected:
    UmdDriveTest() {
        kelvra2::test::IsoWriter writer;
        writer.file("UMD_DATA.BIN", "ULUS-18254|0001|G");
        writer.build().write_to(folder_.path() / "disc.iso");
        disc_ = std::make_unique<kelvra2::io::IsoImage>(folder_.path() / "disc.iso");
    }
    // Declared before disc_, so the image object is destroyed while its folder still exists.
    kelvra2::test::TempFolder folder_;
    std::unique_ptr<kelvra2::io::IsoImage> disc_;
};

// Follows the drive stat through activation and deactivation, with waits for bits that are set and
// for one that is not.
TEST_F(UmdDriveTest, StatusAndItsWait) {
    KernelHarness h;
    UmdDrive drive(*disc_);
    kelvra2::umd::register_umd(drive, h.runtime(), &h.kernel());
    kelvra2::test::ImportCaller call(h);
    const std::uint32_t disc0 = kelvra2::test::guest_string(h, "disc0:");

    EXPECT_EQ(call(kUmd, kCheckMedium).v0, 1u);
    EXPECT_EQ(call(kUmd, kIgnored, {1, 2}).v0, 0u);
    EXPECT_EQ(call(kUmd, kGetDriveStat).v0, 0x12u);
    // 0x12 already contains the bit 0x02, so the wait returns at once.
    EXPECT_EQ(call(kUmd, kWaitDriveStat, {0x02}).v0, 0u);
    EXPECT_FALSE(h.runtime().stop_requested());
    // 0x20 is not set in 0x12, and no later event would set it. The handler therefore stops the
    // runtime with a message and leaves v0 unwritten.
    EXPECT_EQ(call(kUmd, kWaitDriveStat, {0x20}).v0, kUnwrittenResult);
    EXPECT_EQ(h.runtime().stop_message(),
              "sceUmdWaitDriveStat(0x00000020) can never be satisfied: drive stat 0x00000012 has no asynchronous "
              "state changes");

    EXPECT_EQ(call(kUmd, kActivate, {1, disc0}).v0, 0u);
    // Activation adds 0x20 to 0x12, which makes 0x32, so the wait that stopped the runtime above
    // now succeeds.
    EXPECT_EQ(call(kUmd, kGetDriveStat).v0, 0x32u);
    EXPECT_EQ(call(kUmd, kWaitDriveStat, {0x20}).v0, 0u);
    EXPECT_EQ(call(kUmd, kActivate, {1, disc0}).v0, 0u) << "activating an active drive";
    EXPECT_EQ(call(kUmd, kDeactivate, {1, disc0}).v0, 0u);
    EXPECT_EQ(call(kUmd, kGetDriveStat).v0, 0x12u);
    EXPECT_EQ(call(kUmd, kDeactivate, {1, disc0}).v0, 0u) << "deactivating an inactive drive";
}

// Both calls accept only mode 1 with exactly "disc0:". Case, a missing colon and a trailing slash
// all count as differences.
TEST_F(UmdDriveTest, ChangesAcceptOnlyModeOneAndTheDisc) {
    struct Case {
        std::uint32_t mode;
        std::string name;  // "<none>": an address outside guest memory
        std::uint32_t result;
    };
    const Case cases[] = {
        {1, "disc0:", 0},
        {2, "disc0:", kInvalid},
        {0, "disc0:", kInvalid},
        {1, "disc1:", kInvalid},
        {1, "DISC0:", kInvalid},
        {1, "disc0", kInvalid},
        {1, "disc0:/", kInvalid},
        {1, "", kInvalid},
        {1, std::string(15, 'x'), kInvalid},  // terminated within 16 bytes
        {1, std::string(16, 'x'), kInvalid},  // no zero byte within 16 bytes
        {1, "<none>", kInvalid},
    };
    for (const bool activate : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE((activate ? "activate " : "deactivate ") + std::to_string(c.mode) + " " + c.name);
            KernelHarness h;
            UmdDrive drive(*disc_);
            // A deactivation has to start from an active drive, or a wrongly accepted one would
            // not show in the state.
            if (!activate) drive.change(1, "disc0:", true);
            kelvra2::umd::register_umd(drive, h.runtime(), &h.kernel());
            kelvra2::test::ImportCaller call(h);
            const std::uint32_t name = c.name == "<none>" ? 0x00001000 : kelvra2::test::guest_string(h, c.name);
            EXPECT_EQ(hex(call(kUmd, activate ? kActivate : kDeactivate, {c.mode, name}).v0), hex(c.result));
            const bool changed = c.result == 0;
            // An accepted activation leaves the drive active and a refused one leaves it inactive;
            // for deactivation it is the other way round. Comparing the two flags covers all four
            // combinations.
            EXPECT_EQ(drive.activated(), activate == changed);
        }
    }
}

// The disc callback hears the new status of every successful change, when
// its thread next allows callbacks; a refused change tells it nothing.
TEST_F(UmdDriveTest, TheDiscCallbackHearsEachChange) {
    KernelHarness h;
    auto& k = h.kernel();
    const auto& calls = h.kernel_calls();
    UmdDrive drive(*disc_);
    kelvra2::umd::register_umd(drive, h.runtime(), &k);
    const std::uint32_t activate = h.stub(kUmd, kActivate);
    const std::uint32_t deactivate = h.stub(kUmd, kDeactivate);
    const std::uint32_t disc0 = kelvra2::test::guest_string(h, "disc0:");
    const std::uint32_t callback = h.function({[&](Guest& g) {
        g.log("disc callback count=" + std::to_string(g.arg(0)) + " status=" + hex(g.arg(1)));
        g.ret(0);
    }});
    h.boot(h.function({
        [&](Guest& g) {
            // Created from the main thread, so the callback runs there and its events carry the
            // prefix "main:".
            k.umd_callback = k.create_callback("umd", callback, 0);
            g.call(activate, {1, disc0});
        },
        [&](Guest& g) {
            g.log("activated v0=" + hex(g.v0()));
            // This delay allows callbacks, which gives the pending notification a chance to run
            // before the next step.
            g.call(calls.delay, {10, 1});
        },
        [&](Guest& g) {
            g.call(activate, {2, disc0});
        },
        [&](Guest& g) {
            g.log("refused v0=" + hex(g.v0()));
            // The same kind of delay as before, so a notification from the refused change would
            // appear in the events here.
            g.call(calls.delay, {10, 1});
        },
        [&](Guest& g) {
            g.call(deactivate, {1, disc0});
        },
        [&](Guest& g) {
            g.call(calls.delay, {10, 1});
        },
    }));
    h.run();
    // The count is 1 both times, as each delivery reports only the changes since the one before.
    // No callback line stands between the refusal and the deactivation's status 0x12.
    EXPECT_EQ(h.events(), (Events{
                              "main: activated v0=0x00000000",
                              "main: disc callback count=1 status=0x00000032",
                              "main: refused v0=0x80010016",
                              "main: disc callback count=1 status=0x00000012",
                          }));
}

// A change ends like any call that may find a more urgent thread ready.
TEST_F(UmdDriveTest, AChangeLetsAMoreUrgentReadyThreadRun) {
    KernelHarness h;
    auto& k = h.kernel();
    const auto& calls = h.kernel_calls();
    UmdDrive drive(*disc_);
    kelvra2::umd::register_umd(drive, h.runtime(), &k);
    const std::uint32_t activate = h.stub(kUmd, kActivate);
    const std::uint32_t disc0 = kelvra2::test::guest_string(h, "disc0:");
    const std::int32_t urgent = h.spawn("urgent", 10,
                                        h.function({
                                            [&](Guest& g) {
                                                g.log("waits");
                                                // Long enough that only wake_thread() can end the
                                                // wait early; the logged time of 0 shows that it
                                                // did.
                                                g.call(calls.delay, {1000000, 0});
                                            },
                                            [&](Guest& g) { g.log("resumes at " + std::to_string(g.now())); },
                                        }));
    h.boot(h.function({
        [&](Guest& g) {
            g.call(calls.delay, {0, 0});
        },  // urgent runs first and waits
        [&](Guest& g) {
            k.wake_thread(urgent, 0);  // ready, but nothing has switched yet
            g.call(activate, {1, disc0});
        },
        [&](Guest& g) { g.log("activated v0=" + hex(g.v0())); },
    }));
    h.run();
    // The urgent thread's line comes before main's, so the switch happened as the change ended,
    // and main still received its result of 0 afterwards.
    EXPECT_EQ(h.events(), (Events{"urgent: waits", "urgent: resumes at 0", "main: activated v0=0x00000000"}));
}

// The harness has a kernel with a disc callback, but the drive is registered without one, so a
// change can only affect the drive and v0.
TEST_F(UmdDriveTest, WithoutAKernelTheResultIsAllThereIs) {
    KernelHarness h;
    UmdDrive drive(*disc_);
    kelvra2::umd::register_umd(drive, h.runtime(), nullptr);
    kelvra2::test::ImportCaller call(h);
    h.boot(h.function({}));
    h.kernel().umd_callback = h.kernel().create_callback("umd", h.function({}), 0);
    EXPECT_EQ(call(kUmd, kActivate, {1, kelvra2::test::guest_string(h, "disc0:")}).v0, 0u);
    EXPECT_EQ(call(kUmd, kActivate, {1, 0x00001000}).v0, kInvalid);
    // The refused second call, whose name lies outside guest memory, has not undone the first
    // activation.
    EXPECT_TRUE(drive.activated());
    // The successful activation did not reach the callback, because the drive knows no kernel to
    // notify.
    EXPECT_EQ(h.kernel().find_callback(h.kernel().umd_callback)->notify_count, 0);
}

}  // namespace
