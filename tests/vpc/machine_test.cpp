// The whole machine under the harness: programs run in-process, lines open
// lazily, breaks, keys and tones on the simulated clock.
#include <chrono>
#include <stdexcept>

#include "tests/vpc/vpc_fixture.h"

namespace vpc_test {
namespace {

vpc::MachineConfig simulated() {
    return vpc::MachineConfig{.simulated = true};
}

int prints_and_exits(int argc, char** argv) {
    pc_printf("%d args, last %s\n", argc, argv[argc - 1]);
    pc_exit(3);
}

int returns_two(int, char**) {
    return 2;
}

int touches_com2(int, char**) {
    (void)pc_inb(com2 + uart_msr);
    pc_printf("not reached\n");
    return 0;
}

TEST(Harness, ExitStatusAndStandardOutput) {
    vpc::Machine machine(simulated());
    const vpc::ProcessResult r =
        vpc::run_program(machine, {"zemlan", "S1", "F.TXT"}, prints_and_exits);
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(r.called_exit);
    EXPECT_EQ(r.stdout_text, "3 args, last F.TXT\n");

    vpc::Machine again(simulated());  // machines are independent
    const vpc::ProcessResult r2 = vpc::run_program(again, {"zemlan"}, returns_two);
    EXPECT_EQ(r2.status, 2);
    EXPECT_FALSE(r2.called_exit);
    EXPECT_EQ(r2.stdout_text, "");
}

TEST(Harness, LinesOpenOnFirstTouchAndFailuresNameThePort) {
    vpc::Machine machine(simulated());
    auto com1_line = std::make_shared<vpc::TestLine>();
    auto com2_line = std::make_shared<vpc::TestLine>();
    com2_line->fail_open("no such device");
    machine.wire(0, com1_line);
    machine.wire(1, com2_line);
    const vpc::ProcessResult r = vpc::run_program(machine, {"zemlan"}, touches_com2);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.stderr_text, "zemlan: COM2 (test line): no such device\n");
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_FALSE(com1_line->was_opened());  // never touched
    EXPECT_FALSE(machine.line_opened(0));

    vpc::Machine untouched(simulated());
    auto quiet = std::make_shared<vpc::TestLine>();
    untouched.wire(0, quiet);
    vpc::run_program(untouched, {"zemlan"}, returns_two);
    EXPECT_FALSE(quiet->was_opened());
    EXPECT_THROW(untouched.wire(0, quiet, 7), std::invalid_argument);
}

// A peer written in the test: echoes each byte back in upper case.
int sends_and_collects(int, char**) {
    for (const char c : std::string("abc")) {
        while (!(pc_inb(com1 + uart_lsr) & lsr_thre)) {
        }
        pc_outb(com1 + uart_data, static_cast<uint8_t>(c));
    }
    std::string got;
    const uint16_t start = pc_peek_word(bios_data_segment, bios_tick_count);
    while (got.size() < 3 &&
           static_cast<uint16_t>(pc_peek_word(bios_data_segment, bios_tick_count) - start) < 182) {
        if (pc_inb(com1 + uart_lsr) & lsr_data_ready) {
            got.push_back(static_cast<char>(pc_inb(com1 + uart_data)));
        }
    }
    pc_printf("%s\n", got.c_str());
    return 0;
}

TEST(Harness, ReactivePeerAnswersThroughTheTestLine) {
    vpc::Machine machine(simulated());
    auto line = std::make_shared<vpc::TestLine>();
    line->on_transmit = [&line](uint8_t byte, vpc::Nanos at) {
        line->feed(at + 3 * vpc::one_second, static_cast<uint8_t>(byte - 'a' + 'A'));
    };
    machine.wire(0, line, 9600);
    const vpc::ProcessResult r = vpc::run_program(machine, {"zemlan"}, sends_and_collects);
    EXPECT_EQ(r.stdout_text, "ABC\n");
    ASSERT_EQ(line->sent().size(), 3u);
    const vpc::Nanos ct = machine.uart(0).character_time();
    EXPECT_EQ(line->sent()[2].at - line->sent()[0].at, 2 * ct);
    // The answers arrive 3 s after each byte left, read as they came.
    EXPECT_GE(machine.clock().now(), line->sent()[2].at + 3 * vpc::one_second);
    EXPECT_LT(machine.clock().now(), line->sent()[2].at + 3 * vpc::one_second + vpc::one_ms);
}

int waits_for_escape(int, char**) {
    for (;;) {
        if (con_key_waiting()) {
            const uint8_t key = con_read_key();
            if (key == 0x1B) {
                pc_printf("escape\n");
                return 0;
            }
        }
        (void)pc_peek_word(bios_data_segment, bios_tick_count);
    }
}

TEST(Harness, KeysArriveAtTheirTimes) {
    vpc::Machine machine(simulated());
    machine.keyboard().press("ab", 5 * vpc::one_second);
    machine.keyboard().press(0x1B, 600 * vpc::one_second);
    const vpc::ProcessResult r = vpc::run_program(machine, {"zemlan"}, waits_for_escape);
    EXPECT_EQ(r.stdout_text, "escape\n");
    EXPECT_GE(machine.clock().now(), 600 * vpc::one_second);
    EXPECT_LT(machine.clock().now(), 600 * vpc::one_second + vpc::one_ms);
}

int break_count = 0;
void on_break_handler() {
    ++break_count;
    pc_wait_ms(10);  // platform calls in the handler do not break again
    pc_nosound();
}

int beeps_until_broken(int, char**) {
    pc_on_break(on_break_handler);
    for (;;) {
        pc_sound(440);
        pc_wait_ms(300);
        pc_nosound();
        pc_wait_ms(700);
    }
}

TEST(Harness, BreakRunsTheHandlerOnceAndEndsWithStatusOne) {
    vpc::Machine machine(simulated());
    break_count = 0;
    machine.send_break(2500 * vpc::one_ms);
    const vpc::ProcessResult r = vpc::run_program(machine, {"zemlan"}, beeps_until_broken);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(break_count, 1);
    const std::vector<vpc::Tone> expected = {{0, 440},
                                             {300 * vpc::one_ms, 0},
                                             {1000 * vpc::one_ms, 440},
                                             {1300 * vpc::one_ms, 0},
                                             {2000 * vpc::one_ms, 440},
                                             {2300 * vpc::one_ms, 0},
                                             {2510 * vpc::one_ms, 0}};
    ASSERT_EQ(machine.tones().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(machine.tones()[i].at, expected[i].at) << i;
        EXPECT_EQ(machine.tones()[i].hertz, expected[i].hertz) << i;
    }
}

int waits_for_a_key(int, char**) {
    return con_read_key();
}

TEST(Harness, WaitingForSomethingThatNeverComesFailsFast) {
    vpc::Machine machine(simulated());
    EXPECT_THROW(vpc::run_program(machine, {"zemlan"}, waits_for_a_key), std::logic_error);
}

class LineTiming : public SimulatedPc {};

TEST_F(LineTiming, OutputChangesAreRecordedWithTimes) {
    out(uart_mcr, mcr_dtr);
    machine.advance(vpc::one_ms);
    out(uart_mcr, mcr_dtr | mcr_rts);
    out(uart_lcr, lcr_break);
    const auto& history = line->output_history();
    ASSERT_EQ(history.size(), 4u);  // the state at open, then each change
    EXPECT_EQ(history[0].outputs, vpc::ModemOutputs{});
    EXPECT_EQ(history[1].outputs, (vpc::ModemOutputs{.dtr = true}));
    EXPECT_EQ(history[2].outputs, (vpc::ModemOutputs{.dtr = true, .rts = true}));
    EXPECT_EQ(history[2].at - history[1].at, vpc::one_ms + us);
    EXPECT_EQ(history[3].outputs, (vpc::ModemOutputs{.dtr = true, .rts = true, .brk = true}));
}

TEST_F(LineTiming, ABurstIsTakenOneCharacterTimeApart) {
    out(uart_fcr, fcr_enable);
    const vpc::Nanos at = machine.clock().now() + 100 * us;
    line->feed(at, std::string(10, 'q'));
    machine.advance(100 * us + 5 * char_time() + char_time() / 2);
    EXPECT_EQ(uart().receive_count(), 6u);
    EXPECT_EQ(line->unread(), 4u);
}

TEST(IdleOnTheRealClock, TimeDoesNotPassOverAChangeTheProgramHasNotSeen) {
    // A byte written to an empty transmitter: LSR reads 20h until it is out
    // and 60h again after. Between the write and its next look at LSR the
    // program reads MSR (unchanged), and may take a masked look at its ring
    // too (CLI, STI). The machine may idle there, but not past the end of
    // the byte on the strength of LSR's old 60h: LSR would then read as the
    // program last saw it, and the machine would sleep on for an event that
    // never comes.
    struct Case {
        const char* between;
        bool masked_look;
    };
    for (const Case c : {Case{"MSR", false}, Case{"MSR, CLI, STI", true}}) {
        SCOPED_TRACE(c.between);
        vpc::Machine machine(vpc::MachineConfig{});
        machine.wire(0, std::make_shared<vpc::TestLine>(), 115200);
        vpc::CurrentMachine current(machine);
        for (int byte = 0; byte < 20; ++byte) {
            SCOPED_TRACE("byte " + std::to_string(byte));
            (void)pc_inb(com1 + uart_msr);
            while ((pc_inb(com1 + uart_lsr) & lsr_temt) == 0) {
                (void)pc_inb(com1 + uart_msr);
            }
            pc_outb(com1 + uart_data, static_cast<uint8_t>(byte));
            const vpc::Nanos written = machine.clock().now();
            (void)pc_inb(com1 + uart_msr);
            if (c.masked_look) {
                pc_disable_interrupts();
                pc_enable_interrupts();
            }
            const uint8_t lsr = pc_inb(com1 + uart_lsr);
            // A character takes 87 us at 115200; the lost change cost a
            // second's sleep (or two). The margin is for a loaded host.
            EXPECT_LT(machine.clock().now() - written, 500 * vpc::one_ms);
            EXPECT_EQ(lsr & lsr_thre, lsr_thre);
        }
    }
}

// A line whose byte comes in at a moment of the host's time and announces
// itself with no event, as a byte from a socket or a serial device does.
class HostTimedLine : public vpc::Line {
public:
    explicit HostTimedLine(std::chrono::steady_clock::time_point arrival) : arrival_(arrival) {}
    bool open(std::string&) override { return true; }
    void set_outputs(vpc::ModemOutputs, vpc::Nanos) override {}
    void transmit(uint8_t, vpc::Nanos) override {}
    bool receive(uint8_t& byte, vpc::Nanos) override {
        if (taken_ || std::chrono::steady_clock::now() < arrival_) {
            return false;
        }
        taken_ = true;
        byte = 0x5A;
        return true;
    }
    vpc::ModemInputs inputs(vpc::Nanos) override { return vpc::TestLine::cable_present; }

private:
    std::chrono::steady_clock::time_point arrival_;
    bool taken_ = false;
};

TEST(IdleOnTheRealClock, AProgramThatNeverIdlesStillSeesABytePastARunAhead) {
    // Timed waits with nothing busy run the clock ahead of the host's, and
    // while it is ahead the devices are not looked at. A program that then
    // spins without ever idling (it writes memory on every pass) must still
    // have the devices looked at once the host has caught up, or a byte
    // that comes with no event of its own is never seen.
    using std::chrono::steady_clock;
    const steady_clock::time_point arrival = steady_clock::now() + std::chrono::milliseconds(30);
    vpc::Machine machine(vpc::MachineConfig{});
    machine.wire(0, std::make_shared<HostTimedLine>(arrival), 115200);
    vpc::CurrentMachine current(machine);
    (void)pc_inb(com1 + uart_lsr);
    for (int ms = 0; ms < 40; ++ms) {
        pc_wait_ms(1);
    }
    bool seen = false;
    for (uint8_t pass = 0; !seen && steady_clock::now() < arrival + std::chrono::seconds(2);
         ++pass) {
        pc_poke_byte(0x50, 0, pass);
        seen = (pc_inb(com1 + uart_lsr) & lsr_data_ready) != 0;
    }
    EXPECT_TRUE(seen);
    // Seen soon after the host caught up: the devices are looked at every
    // millisecond of the clock once it moves with the host's again.
    EXPECT_LT(steady_clock::now() - arrival, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace vpc_test
