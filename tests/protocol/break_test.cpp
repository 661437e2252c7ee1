// A break (Ctrl-C, a termination signal) in the middle of a run tells the far
// end: before the port is restored the program sends the cancel run that ESC
// would send at that point, so the far end stops too instead of waiting out
// its time-outs.
#include "tests/protocol/peers.h"

namespace scenario {
namespace {

using Breaks = Scenario;

// What the program sent from the break on ends in `cancels` CAN bytes, and
// nothing but a data byte or two still leaving the UART (and the `data` bytes
// it sends before its next DOS call, where DOS takes the break) comes before
// them.
void expect_cancel_after(const Rig& rig, Nanos break_at, size_t cancels, size_t data = 0) {
    const std::string after = rig.sent_after(break_at);
    ASSERT_GE(after.size(), cancels) << "sent after the break: " << after.size() << " bytes";
    EXPECT_EQ(after.substr(after.size() - cancels), repeat(kCan, cancels));
    EXPECT_LE(after.size(), cancels + data + 2);
    EXPECT_NE(after.size() > cancels ? after[after.size() - cancels - 1] : 0, kCan)
        << "more CAN bytes than the run";
}

// A break `delay` after the handshake with `sender` has succeeded; its time
// goes to `break_at`.
void break_after_handshake(Rig& rig, FakeSender& sender, Nanos delay, Nanos& break_at) {
    sender.on_synchronised = [&rig, delay, &break_at](Nanos at) {
        break_at = at + delay;
        rig.machine.send_break(break_at);
    };
}

TEST_F(Breaks, DuringTheHandshake) {
    write_file("OUT.DAT", "data");
    const Nanos break_at = 2 * one_second;  // between two tries, nobody answering
    machine.send_break(break_at);
    EXPECT_EQ(run({"zemlan", "S1", "OUT.DAT"}).status, 1);
    expect_cancel_after(*this, break_at, 5);
}

TEST_F(Breaks, WhileSendingABlocksData) {
    FakeReceiver receiver(*line);
    Nanos break_at = 0;
    receiver.observe = [&](char, Nanos at) {
        if (break_at == 0 && receiver.data_seen() == 1000) {
            break_at = at + one_ms;
            machine.send_break(break_at);
        }
    };
    write_file("OUT.DAT", letters(6000));
    EXPECT_EQ(run({"zemlan", "S1", "OUT.DAT"}).status, 1);
    ASSERT_NE(break_at, 0);
    // The data loop makes no DOS call: the rest of the block goes out, and
    // the key test after it sends the run ESC sends there.
    expect_cancel_after(*this, break_at, 128, kBlock - 1000);
}

TEST_F(Breaks, WhileTheSenderWaitsForAnAnswer) {
    FakeReceiver receiver(*line);
    Nanos break_at = 0;
    receiver.answer = [&](const SeenFrame&, size_t) {
        break_at = machine.clock().now() + one_second;
        machine.send_break(break_at);
        return std::string();  // no answer: the program waits
    };
    write_file("OUT.DAT", letters(3000));
    EXPECT_EQ(run({"zemlan", "S1", "OUT.DAT"}).status, 1);
    ASSERT_NE(break_at, 0);
    expect_cancel_after(*this, break_at, 12);
}

TEST_F(Breaks, WhileTheReceiverWaitsForAHeader) {
    FakeSender sender(*line);
    Nanos break_at = 0;
    break_after_handshake(*this, sender, one_second, break_at);
    EXPECT_EQ(run({"zemlan", "R1", "IN.DAT"}).status, 1);
    ASSERT_NE(break_at, 0);
    expect_cancel_after(*this, break_at, 10);
    EXPECT_FALSE(exists("IN.DAT"));
}

TEST_F(Breaks, ASecondBreakWhileTheHandlerRestoresIsIgnored) {
    // Ctrl-C pressed twice: the second comes while the handler is closing
    // the file and restoring the port, in DOS calls where a break is acted
    // on. It is ignored: the handler runs once and to its end.
    FakeSender sender(*line);
    Nanos break_at = 0;
    break_after_handshake(*this, sender, one_second, break_at);
    bool again = false;
    sender.observe = [&](char byte, Nanos at) {
        if (byte == kCan && !again) {  // the handler has begun its cancel run
            again = true;
            machine.send_break(at);
        }
    };
    EXPECT_EQ(run({"zemlan", "R1", "IN.DAT"}).status, 1);
    ASSERT_NE(break_at, 0);
    expect_cancel_after(*this, break_at, 10);  // one cancel run
    EXPECT_FALSE(exists("IN.DAT"));
    EXPECT_EQ(machine.vector(0x0C), vpc::bios_irq_handler_address);
    EXPECT_EQ(machine.pic().mask(), vpc::power_on_pic_mask);
    EXPECT_EQ(machine.uart(0).peek(uart_ier), 0);
}

TEST_F(Breaks, WhileTheReceiverTakesABlocksData) {
    FakeSender sender(*line);
    const std::string cut_short = frame(letters(kBlock)).substr(0, 1000);
    Nanos break_at = 0;
    break_after_handshake(*this, sender, 2 * one_second, break_at);
    sender.script = {now(cut_short)};
    EXPECT_EQ(run({"zemlan", "R1", "IN.DAT"}).status, 1);
    ASSERT_NE(break_at, 0);
    expect_cancel_after(*this, break_at, 10);
    EXPECT_FALSE(exists("IN.DAT"));
}

}  // namespace
TEST_F(Breaks, DuringTheClosingBeepsLeavesTheWholeCopy) {
    // The copy is stored and closed; the beeps are all that is left. The
    // break cuts them short, and the run ends as it would have: the copy
    // kept, exit status 0.
    const std::string data = letters(100);
    FakeSender sender(*line);
    sender.script = file_script(data);
    int syns = 0;
    sender.observe = [&](char byte, Nanos at) {
        if (byte == kSyn && ++syns == 3) {  // the acknowledgement of the one block
            machine.send_break(at + 200 * one_ms);
        }
    };
    EXPECT_EQ(run({"zemlan", "R1", "IN.DAT", "/S"}).status, 0);
    EXPECT_EQ(read_file("IN.DAT"), data);
}

}  // namespace scenario
