// What one platform call costs on the virtual PC's real clock, by kind, with
// nothing else going on: a port read and write, a masked section (CLI and
// STI), a BIOS memory read and write, an end-of-interrupt. Every loop also
// writes somewhere, so the idle watch never takes the loop for a wait.
// Then what a received byte costs in all, at BAUD without the FIFO: an
// interrupt handler and a data loop shaped like zemlan's (the handler's
// four calls, the loop's five), the machine moving time to each byte and
// taking it in; and what a sent byte costs, with the sender's waits for CTS
// and THR empty; no line descriptor, so no system calls but the sleeps.
//
//   build/bench/vpc_call_bench [MILLIONS] [SECONDS] [both|receive|send] [BAUD]
//   (defaults 5, 2, both and 115200; SECONDS of bytes each way; MILLIONS 0
//   skips the per-call figures, for a profile of the bytes alone)
//
// Compare the figures with bench/transfer_bench.sh's CPU a MiB.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/host/machine.h"
#include "platform/host/testing/test_line.h"
#include "platform/pc.h"

namespace {

// COM1's registers, its IRQ4 and the vector it comes in on.
constexpr uint16_t com1 = 0x3F8;
constexpr uint8_t irq4_bit = 0x10;
constexpr uint8_t irq4_vector = 0x0C;
constexpr uint16_t spare_segment = 0x50;  // the print-screen status byte

// A far end whose bytes have all come in already, as a burst read from a
// socket: they wait for the UART's pace.
class BurstLine : public vpc::Line {
public:
    void give(size_t count) { waiting_ += count; }
    bool open(std::string&) override { return true; }
    void set_outputs(vpc::ModemOutputs, vpc::Nanos) override {}
    void transmit(uint8_t, vpc::Nanos) override {}
    bool receive(uint8_t& byte, vpc::Nanos) override {
        if (waiting_ == 0) {
            return false;
        }
        --waiting_;
        byte = static_cast<uint8_t>(waiting_ * 167);  // varied, as data is
        return true;
    }
    vpc::ModemInputs inputs(vpc::Nanos) override { return vpc::TestLine::cable_present; }
    size_t bytes_waiting() const override { return waiting_; }

private:
    size_t waiting_ = 0;
};

// The receive side: a ring the handler fills and the data loop empties.
std::vector<uint8_t> ring(8192);
volatile size_t ring_in = 0;
volatile size_t ring_out = 0;

void receive_handler() {
    pc_enable_interrupts();
    do {
        ring[ring_in % ring.size()] = pc_inb(com1);
        ring_in = ring_in + 1;
    } while (pc_inb(com1 + uart_lsr) & lsr_data_ready);
    pc_outb(pic_command, pic_non_specific_eoi);
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Receives `count` bytes; the CPU seconds it took.
double receive(BurstLine& line, size_t count) {
    pc_set_vector(irq4_vector, pc_interrupt_entry(receive_handler));
    pc_outb(pic_mask_register, static_cast<uint8_t>(pc_inb(pic_mask_register) & ~irq4_bit));
    pc_outb(com1 + uart_mcr, mcr_dtr | mcr_rts | mcr_out2);
    pc_outb(com1 + uart_ier, ier_received_data);
    line.give(count);
    const double start = cpu_seconds();
    size_t taken = 0;
    while (taken < count) {
        if (ring_in != ring_out) {
            pc_disable_interrupts();
            ring_out = ring_out + 1;
            pc_enable_interrupts();
            pc_outb(pic_command, pic_non_specific_eoi);
            ++taken;
        }
        pc_inb(com1 + uart_msr);
        pc_read_tick_count();
    }
    return cpu_seconds() - start;
}

// Sends `count` bytes as zemlan's sender does (CTS and carrier
// from the modem status, then THR empty, then the byte); the CPU seconds it
// took.
double send(size_t count) {
    const double start = cpu_seconds();
    for (size_t sent = 0; sent < count; ++sent) {
        while ((pc_inb(com1 + uart_msr) & (msr_cts | msr_dcd)) != (msr_cts | msr_dcd)) {
        }
        while (!(pc_inb(com1 + uart_lsr) & lsr_thre)) {
            pc_inb(com1 + uart_msr);
        }
        pc_outb(com1, static_cast<uint8_t>(sent));
    }
    return cpu_seconds() - start;
}

template <class Body>
double nanoseconds_each(int count, int calls_per_pass, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        body(i);
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / (static_cast<double>(count) * calls_per_pass);
}

// What each kind of platform call costs, `count` of each.
void call_figures(int count) {
    // The calls go out to another translation unit: none is optimised away.
    const double port = nanoseconds_each(count, 2, [](int i) {
        pc_inb(com1 + uart_msr);
        pc_outb(com1 + uart_scratch, static_cast<uint8_t>(i));
    });
    const double masked = nanoseconds_each(count, 2, [](int) {
        pc_disable_interrupts();
        pc_enable_interrupts();
    });
    const double memory = nanoseconds_each(count, 2, [](int i) {
        pc_peek_word(bios_data_segment, bios_tick_count);
        pc_poke_byte(spare_segment, 0, static_cast<uint8_t>(i));
    });
    const double eoi =
        nanoseconds_each(count, 1, [](int) { pc_outb(pic_command, pic_non_specific_eoi); });
    std::printf("platform calls on the real clock, ns each (%d million of each kind):\n",
                count / 1'000'000);
    std::printf("  port read + write     %6.1f\n", port);
    std::printf("  CLI + STI             %6.1f\n", masked);
    std::printf("  BIOS word read + poke %6.1f\n", memory);
    std::printf("  end-of-interrupt      %6.1f\n", eoi);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = (argc > 1 ? std::atoi(argv[1]) : 5) * 1'000'000;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 2;
    const std::string which = argc > 3 ? argv[3] : "both";
    const long baud = argc > 4 ? std::atol(argv[4]) : vpc::uart_clock_baud;
    // The machine wires a UART only at a speed its divisor gives exactly.
    if (count < 0 || seconds <= 0 || (which != "both" && which != "receive" && which != "send") ||
        baud <= 0 || baud > vpc::uart_clock_baud || vpc::uart_clock_baud % baud != 0) {
        std::fprintf(stderr,
                     "usage: vpc_call_bench [MILLIONS] [SECONDS] [both|receive|send] [BAUD]\n");
        return 2;
    }
    vpc::Machine machine(vpc::MachineConfig{});
    const auto line = std::make_shared<BurstLine>();
    machine.wire(0, line, static_cast<uint32_t>(baud));
    vpc::CurrentMachine current(machine);
    pc_inb(com1 + uart_msr);  // the line opens on the first touch

    if (count > 0) {
        call_figures(count);
    }
    const size_t bytes = static_cast<size_t>(seconds) * static_cast<size_t>(baud / 10);
    const auto report = [bytes, baud](const char* what, double spent) {
        std::printf("a %s byte at %ld, in all: %.0f ns of CPU (%.3f s a MiB; %zu bytes)\n", what,
                    baud, spent * 1e9 / static_cast<double>(bytes),
                    spent * 1048576 / static_cast<double>(bytes), bytes);
    };
    if (which != "send") {
        report("received", receive(*line, bytes));
    }
    if (which != "receive") {
        report("sent", send(bytes));
    }
    return 0;
}
