// The hardware around a run: what the program borrows from the PC and how it
// gives it back, seen from the virtual PC's registers.
#include "serial/port.h"

#include <gtest/gtest.h>

#include <vector>

#include "frontend/run_driver.h"
#include "platform/host/testing/harness.h"
#include "platform/host/testing/uart_recorder.h"
#include "tests/frontend/scratch_dir.h"

namespace {

constexpr FarAddr earlier_handler = 0xC800'0123;  // some other driver's handler
constexpr vpc::ModemInputs no_carrier{.cts = true, .dsr = true, .dcd = false};

struct PortRun {
    vpc::Machine machine{vpc::MachineConfig{.simulated = true, .strict = true}};
    std::shared_ptr<vpc::TestLine> line;
    vpc::UartRecorder recorder;  // the wired port's register writes
    vpc::ProcessResult result;

    explicit PortRun(vpc::ModemInputs inputs = vpc::TestLine::cable_present, int port = 0)
        : line(std::make_shared<vpc::TestLine>(inputs)), recorder(machine.uart(port)) {
        machine.wire(port, line, 115200);
        machine.set_vector(0x0B, earlier_handler);
        machine.set_vector(0x0C, earlier_handler);
    }
    void run(std::vector<std::string> args) {
        result = vpc::run_program(machine, args, zemlan_main);
    }

    // What every run must leave as it found it, the MCR apart.
    void expect_restored(int port, uint8_t pic_mask_before) {
        EXPECT_EQ(machine.vector(0x0B), earlier_handler);
        EXPECT_EQ(machine.vector(0x0C), earlier_handler);
        EXPECT_EQ(machine.pic().mask(), pic_mask_before);
        EXPECT_EQ(machine.uart(port).peek(uart_ier), 0);
        EXPECT_EQ(machine.bios_word(bios_com3_base), 0);
        EXPECT_EQ(machine.bios_word(bios_com4_base), 0);
        // Speed and format belong to the user: never written.
        EXPECT_FALSE(recorder.register_written(uart_lcr));
        EXPECT_FALSE(recorder.dll_written());
        EXPECT_FALSE(recorder.dlm_written());
    }
};

}  // namespace

TEST(Port, NoCarrierTouchesNothing) {
    ScratchDir dir;
    PortRun r(no_carrier);
    const uint8_t mask = r.machine.pic().mask();
    r.run({"zemlan", "R1", "IN.DAT"});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.stdout_text, "Carrier NOT Detected!\n");
    for (uint16_t reg = 0; reg < uart_register_count; ++reg) {
        EXPECT_FALSE(r.recorder.register_written(reg)) << reg;
    }
    r.expect_restored(0, mask);
    EXPECT_TRUE(r.line->sent().empty());
    const std::string err = ScratchDir::read("ZEMLAN.ERR");
    EXPECT_NE(err.find("\r\nCarrier NOT Detected!\r\n\r\n"), std::string::npos) << err;
    EXPECT_FALSE(ScratchDir::exists("IN.DAT"));
}

TEST(Port, CarrierLostDuringSettleRestoresEverything) {
    ScratchDir dir;
    PortRun r;
    r.line->feed_inputs(100 * vpc::one_ms, no_carrier);
    const uint8_t mask = r.machine.pic().mask();
    r.run({"zemlan", "R1", "IN.DAT", "/F"});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.stdout_text, "Port Did NOT Initialize!\n");
    r.expect_restored(0, mask);
    EXPECT_EQ(r.recorder.values_written(uart_fcr), (std::vector<uint8_t>{0x47, 0x00}));
    EXPECT_EQ(r.machine.uart(0).peek(uart_mcr), 0x0B);  // DTR and RTS stay raised
    EXPECT_NE(ScratchDir::read("ZEMLAN.ERR").find("Port Did NOT Initialize!\r\n\r\n"),
              std::string::npos);
    EXPECT_FALSE(ScratchDir::exists("IN.DAT"));
}

struct PortCase {
    const char* mode;
    int port;
    uint8_t vector;
    uint8_t irq_bit;
};

TEST(Port, DuringTheRunEachPortIsHookedAndAfterwardsRestored) {
    const PortCase cases[] = {
        {"S1", 0, 0x0C, 0x10},
        {"R2", 1, 0x0B, 0x08},
        {"S3", 2, 0x0C, 0x10},
        {"R4", 3, 0x0B, 0x08},
    };
    for (const PortCase& c : cases) {
        ScratchDir dir;
        ScratchDir::write("OUT.DAT", "data");
        PortRun r(vpc::TestLine::cable_present, c.port);
        const uint8_t mask = r.machine.pic().mask();
        bool seen = false;
        r.line->on_transmit = [&](uint8_t, vpc::Nanos at) {
            if (seen) {
                return;
            }
            seen = true;
            // First ENQ: the port is live. The partner cancels the handshake.
            EXPECT_EQ(r.machine.bios_word(bios_com3_base), 0x03E8) << c.mode;
            EXPECT_EQ(r.machine.bios_word(bios_com4_base), 0x02E8) << c.mode;
            EXPECT_NE(r.machine.vector(c.vector), earlier_handler) << c.mode;
            EXPECT_EQ(r.machine.pic().mask() & c.irq_bit, 0) << c.mode;
            EXPECT_EQ(r.machine.uart(c.port).peek(uart_ier), ier_received_data) << c.mode;
            r.line->feed(at + vpc::one_ms, "\x18\x18\x18\x18\x18");
        };
        r.run({"zemlan", c.mode, c.mode[0] == 'S' ? "OUT.DAT" : "IN.DAT"});
        EXPECT_TRUE(seen) << c.mode;
        EXPECT_EQ(r.result.status, 1) << c.mode;  // a cancelled handshake is no success
        r.expect_restored(c.port, mask);
        EXPECT_TRUE(r.recorder.values_written(uart_fcr).empty()) << c.mode;  // no F, no FIFO
        EXPECT_EQ(r.machine.uart(c.port).peek(uart_mcr), 0x0B) << c.mode;
        EXPECT_FALSE(ScratchDir::exists("IN.DAT")) << c.mode;
        EXPECT_EQ(ScratchDir::read("OUT.DAT"), "data") << c.mode;
    }
}

TEST(Port, BreakDuringTheRunRestoresThePortAndDeletesThePartialFile) {
    ScratchDir dir;
    PortRun r;
    const uint8_t mask = r.machine.pic().mask();
    r.machine.send_break(2 * vpc::one_second);  // Ctrl-C while synchronising
    r.run({"zemlan", "R1", "IN.DAT", "/F"});
    EXPECT_EQ(r.result.status, 1);
    r.expect_restored(0, mask);
    EXPECT_EQ(r.recorder.values_written(uart_fcr).back(), 0x00);
    EXPECT_FALSE(ScratchDir::exists("IN.DAT"));
}

namespace {

vpc::Nanos close_started = 0;

void restore_on_break() {
    port_close();
}

// The port's part of a run, alone: open, close, and a break handler that
// closes, as the run driver's does.
int open_and_close(int, char**) {
    pc_on_break(restore_on_break);
    port_state = PortState{};
    port_select(0);
    port_open(0, true);
    close_started = vpc::CurrentMachine::get().clock().now();
    port_close();
    return 0;
}

}  // namespace

TEST(Port, ABreakAtAnyMomentOfOpenOrCloseLeavesEverythingRestored) {
    // A break cut port_close short (or came between port_open's BIOS patch
    // and its hook) and the handler's own port_close then found nothing to
    // do: the vector was left on freed memory or the BIOS words patched.
    vpc::Nanos close_at = 0;
    {
        PortRun probe;
        probe.run({"open_and_close"});
        close_at = close_started;
    }
    std::vector<vpc::Nanos> moments;
    for (vpc::Nanos t = 0; t < 20'000; t += 50) {
        moments.push_back(t);
        moments.push_back(close_at + t);
    }
    for (const vpc::Nanos at : moments) {
        SCOPED_TRACE(testing::Message() << "break at " << at << " ns");
        PortRun r;
        const uint8_t mask = r.machine.pic().mask();
        r.machine.send_break(at);
        r.result = vpc::run_program(r.machine, {"open_and_close"}, open_and_close);
        EXPECT_EQ(r.result.status, 1);
        r.expect_restored(0, mask);
        const std::vector<uint8_t> fcr = r.recorder.values_written(uart_fcr);
        if (!fcr.empty()) {
            EXPECT_EQ(fcr.back(), 0x00);
        }
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

TEST(Port, AnAbsentUartIsRefusedBeforeAnythingIsTouched) {
    // Nothing at 3E8h: every register reads FFh, DCD included, so without a
    // look for the UART itself the run would go on with a port that is not
    // there.
    ScratchDir dir;
    PortRun r(vpc::TestLine::cable_present, 0);
    r.machine.uart(2).set_absent(true);
    const uint8_t mask = r.machine.pic().mask();
    r.run({"zemlan", "R3", "IN.DAT"});
    EXPECT_EQ(r.result.status, 1);
    EXPECT_EQ(r.result.stdout_text, "No UART Found at COM3:\n");
    EXPECT_NE(ScratchDir::read("ZEMLAN.ERR").find("No UART Found at COM3:\r\n"), std::string::npos);
    EXPECT_EQ(r.machine.vector(0x0C), earlier_handler);
    EXPECT_EQ(r.machine.pic().mask(), mask);
    EXPECT_EQ(r.machine.bios_word(bios_com3_base), 0);
    EXPECT_FALSE(ScratchDir::exists("IN.DAT"));
}
