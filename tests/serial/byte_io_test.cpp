// The receive ring and the timed byte I/O on an open port, in simulated time.
#include "serial/byte_io.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/host/testing/harness.h"
#include "serial/port.h"

namespace {

class ByteIo : public ::testing::Test {
protected:
    vpc::Machine machine{vpc::MachineConfig{.simulated = true, .strict = true}};
    std::shared_ptr<vpc::TestLine> line = std::make_shared<vpc::TestLine>();
    std::unique_ptr<vpc::CurrentMachine> current;

    void SetUp() override {
        machine.wire(0, line, 115200);
        current = std::make_unique<vpc::CurrentMachine>(machine);
        port_state = PortState{};
        port_select(0);
        port_open(0, false);
    }
    void TearDown() override {
        port_close();
        current.reset();
    }
    void carrier(bool present, vpc::Nanos at) {
        line->feed_inputs(at, vpc::ModemInputs{.cts = true, .dsr = true, .dcd = present});
    }
};

}  // namespace

TEST_F(ByteIo, TimedReceiveWaitsInWholeMilliseconds) {
    uint8_t byte = 0xAA;
    vpc::Nanos start = machine.clock().now();
    recv_timed(byte, 0);  // empty ring, limit 0: one wait, then nothing
    EXPECT_EQ(byte, 0);
    EXPECT_GE(machine.clock().now() - start, vpc::one_ms);
    EXPECT_LT(machine.clock().now() - start, 2 * vpc::one_ms);

    start = machine.clock().now();
    recv_timed(byte, 20);
    EXPECT_EQ(byte, 0);
    EXPECT_GE(machine.clock().now() - start, 21 * vpc::one_ms);  // t + 1 waits
    EXPECT_LT(machine.clock().now() - start, 23 * vpc::one_ms);

    // A NUL byte and a time-out look the same.
    line->feed(machine.clock().now(), std::string(1, '\0'));
    uint16_t word = 0xFFFF;
    recv_timed_word(word, 50);
    EXPECT_EQ(word, 0);
    EXPECT_EQ(rx_ring.count, 0);
}

TEST_F(ByteIo, AWaitingByteIsTakenAtOnceEvenWithoutCarrier) {
    line->feed(machine.clock().now(), "Q");
    pc_wait_ms(2);
    carrier(false, machine.clock().now());
    pc_wait_ms(1);
    const vpc::Nanos start = machine.clock().now();
    uint8_t byte = 0;
    recv_timed(byte, 1000);
    EXPECT_EQ(byte, 'Q');
    EXPECT_LT(machine.clock().now() - start, vpc::one_ms);
}

TEST_F(ByteIo, CarrierLossEndsATimedReceiveWithinAMillisecond) {
    const vpc::Nanos drop = machine.clock().now() + 30 * vpc::one_ms;
    carrier(false, drop);
    uint16_t word = 0xFFFF;
    recv_timed_word(word, 1000);
    EXPECT_EQ(word, 0);
    EXPECT_LE(machine.clock().now(), drop + 2 * vpc::one_ms);
}

TEST_F(ByteIo, SendRepeatedHonoursCarrierAndCts) {
    send_repeated('x', 0);
    pc_wait_ms(5);
    EXPECT_TRUE(line->sent().empty());

    // CTS held low for 50 ms: the bytes wait for it.
    const vpc::Nanos start = machine.clock().now();
    line->feed_inputs(start, vpc::ModemInputs{.cts = false, .dsr = true, .dcd = true});
    line->feed_inputs(start + 50 * vpc::one_ms, vpc::TestLine::cable_present);
    send_repeated('c', 3);
    pc_wait_ms(5);
    ASSERT_EQ(line->sent_bytes(), "ccc");
    EXPECT_GE(line->sent().front().at, start + 50 * vpc::one_ms);

    // Carrier gone mid-run: the run stops at the next byte that must wait.
    carrier(false, machine.clock().now() + 2 * vpc::one_ms);
    send_repeated('d', 1000);
    pc_wait_ms(5);
    const size_t sent_d = line->sent_bytes().size() - 3;
    EXPECT_GT(sent_d, 0u);
    EXPECT_LT(sent_d, 1000u);

    // No carrier at entry: nothing at all.
    send_repeated('e', 10);
    pc_wait_ms(5);
    EXPECT_EQ(line->sent_bytes().find('e'), std::string::npos);
}

TEST_F(ByteIo, RingWrapsAndAFullRingDropsTheNewByte) {
    std::string fed;
    for (int i = 0; i < ring_capacity; ++i) {
        fed.push_back(static_cast<char>(i * 7 + i / 256));
    }
    line->feed(machine.clock().now(), fed + "!");
    pc_wait_ms(1000);  // 5121 characters at 115200 take about 445 ms
    EXPECT_EQ(rx_ring.count, ring_capacity);
    EXPECT_EQ(rx_ring.head, 1);  // back at slot 1 after 5120 stores
    EXPECT_EQ(rx_ring.tail, 1);
    std::string taken;
    while (rx_ring.count > 0) {
        taken.push_back(static_cast<char>(ring_get()));
    }
    EXPECT_EQ(taken, fed);  // the byte that found the ring full was dropped
    EXPECT_EQ(rx_ring.tail, 1);

    line->feed(machine.clock().now(), "abc");
    pc_wait_ms(5);
    EXPECT_EQ(rx_ring.count, 3);
    ring_reset();
    EXPECT_EQ(rx_ring.count, 0);
    uint8_t byte = 1;
    recv_timed(byte, 5);
    EXPECT_EQ(byte, 0);  // discarded bytes never come back
}

TEST_F(ByteIo, WaitForDataReturnsOnAKeyOrAfterItsLimit) {
    vpc::Nanos start = machine.clock().now();
    wait_for_data(40);
    EXPECT_GE(machine.clock().now() - start, 40 * vpc::one_ms);
    EXPECT_LT(machine.clock().now() - start, 43 * vpc::one_ms);

    // The key reaches the BIOS's buffer through the keyboard's interrupt,
    // microseconds later: the wait's next look, a millisecond on, finds it.
    machine.keyboard().press('k', machine.clock().now());
    start = machine.clock().now();
    wait_for_data(4000);
    EXPECT_LT(machine.clock().now() - start, 2 * vpc::one_ms);
    EXPECT_TRUE(con_key_waiting());  // the key is left for the caller
    EXPECT_EQ(con_read_key(), 'k');
}

TEST(ByteIoFifo, EveryWaitingByteIsTakenWithTheFifoOn) {
    // With the FIFO on, the UART's interrupt line stays high while bytes are
    // left in it, and the 8259 only hears rising edges: a handler that took
    // one byte per interrupt would never hear from the port again.
    vpc::Machine machine{vpc::MachineConfig{.simulated = true, .strict = true}};
    auto line = std::make_shared<vpc::TestLine>();
    machine.wire(0, line, 115200);
    vpc::CurrentMachine current(machine);
    port_state = PortState{};
    port_select(0);
    port_open(0, true);
    for (const std::string burst : {"ab", "cdefghijk", "l"}) {
        ring_reset();
        // Held off for a while, as behind a long critical section: the whole
        // burst is in the FIFO when the first interrupt is taken.
        pc_disable_interrupts();
        line->feed(machine.clock().now(), burst);
        pc_wait_ms(5);
        pc_enable_interrupts();
        pc_wait_ms(20);
        EXPECT_EQ(rx_ring.count, burst.size()) << burst;
    }
    port_close();
}

TEST(ByteIoSharedLine, AnotherCardsInterruptOnAnEmptyPortEndsAfterABoundedDrain) {
    // Nothing at COM3, so its LSR reads FFh: "data ready" never clears. When
    // COM1's card raises the IRQ4 line that COM3's handler is hooked to, a
    // drain that runs until "data ready" clears never returns. Without the
    // FIFO the handler takes one byte; with it, a FIFO's worth and one more.
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "FIFO" : "no FIFO");
        vpc::Machine machine{vpc::MachineConfig{.simulated = true, .strict = true}};
        machine.uart(2).set_absent(true);
        vpc::CurrentMachine current(machine);
        port_state = PortState{};
        port_select(2);
        port_open(2, fifo);
        pc_outb(0x3F8 + uart_ier, ier_thr_empty);  // THR empty: asks at once
        pc_outb(0x3F8 + uart_mcr, mcr_out2);
        pc_wait_ms(1);
        EXPECT_EQ(machine.interrupts_delivered(), 1);
        EXPECT_EQ(rx_ring.count, fifo ? rx_drain_limit : 1);
        port_close();
    }
}

TEST(ByteIoSweep, ManyBytesThroughOnePortLoseOnlyWhatTheChipLoses) {
    // The strict PC under a stream of received bytes: the timer ticks, keys
    // come in every few milliseconds, and now and then the program makes a
    // DOS file call, whose disk driver holds interrupts off for 300 us. An
    // 8250 at 115200 bit/s keeps one character while a second comes in, so
    // such a hold costs it two or three; the FIFO, or 9600 bit/s, rides it out.
    struct Case {
        uint32_t baud;
        bool fifo;
        bool disk_calls;  // in the middle of the stream
        bool lossless;
    };
    const Case cases[] = {
        {9600, false, true, true},  {9600, true, true, true},     {115200, false, false, true},
        {115200, true, true, true}, {115200, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.baud) + (c.fifo ? " FIFO" : "") +
                     (c.disk_calls ? " disk calls" : ""));
        vpc::Machine machine{vpc::MachineConfig{.simulated = true, .strict = true}};
        auto line = std::make_shared<vpc::TestLine>();
        machine.wire(0, line, c.baud);
        vpc::CurrentMachine current(machine);
        port_state = PortState{};
        port_select(0);
        port_open(0, c.fifo);
        const size_t count = c.baud == 9600 ? 1500 : 12000;
        std::string fed;
        for (size_t i = 0; i < count; ++i) {
            fed.push_back(static_cast<char>(i * 13 + i / 256));
        }
        const vpc::Nanos start = machine.clock().now();
        const vpc::Nanos stream = count * machine.uart(0).character_time();
        for (vpc::Nanos at = start; at < start + stream; at += 7 * vpc::one_ms) {
            machine.keyboard().press('k', at);
        }
        line->feed(start, fed);
        std::string taken;
        int disk_calls = 0;
        vpc::Nanos next_disk_call = start + 10 * vpc::one_ms;
        while (machine.clock().now() < start + stream + 50 * vpc::one_ms) {
            while (rx_ring.count > 0) {
                taken.push_back(static_cast<char>(ring_get()));
            }
            if (c.disk_calls && machine.clock().now() >= next_disk_call &&
                machine.clock().now() < start + stream) {
                (void)pc_file_open_read("NO.FIL");  // DOS goes to the disk to look
                ++disk_calls;
                next_disk_call += 25 * vpc::one_ms;
            }
            pc_wait_ms(1);
        }
        port_close();
        if (c.lossless) {
            EXPECT_EQ(taken, fed);
            continue;
        }
        // What came through is the stream with a few characters missing at
        // each hold, nothing else changed.
        ASSERT_GT(disk_calls, 0);
        EXPECT_LT(taken.size(), fed.size());
        EXPECT_LE(fed.size() - taken.size(), 4u * disk_calls);
        size_t at = 0;
        for (const char b : taken) {
            at = fed.find(b, at);
            ASSERT_NE(at, std::string::npos);
            ++at;
        }
    }
}
