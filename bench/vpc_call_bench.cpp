// What one platform call costs on the virtual PC's real clock, by kind, with
// nothing else going on: a port read and write, a masked section (CLI and
// STI), a BIOS memory read and write, an end-of-interrupt. Every loop also
// writes somewhere, so the idle watch never takes the loop for a wait.
//
//   build/bench/vpc_call_bench [MILLIONS]   (default 5 million of each)
//
// A received byte costs the receiving zemlan about 13 such calls (the
// interrupt's four, the data loop's nine); the rest of its cost a byte is
// the machine moving time to the next byte and taking it in. Compare the
// figures here with bench/transfer_bench.sh's CPU a MiB.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/host/machine.h"
#include "platform/host/testing/test_line.h"
#include "platform/pc.h"

namespace {

constexpr uint16_t com1_msr = 0x3FE;
constexpr uint16_t com1_scratch = 0x3FF;
constexpr uint16_t bios_segment = 0x40;
constexpr uint16_t tick_count_offset = 0x6C;
constexpr uint16_t spare_segment = 0x50;  // the print-screen status byte

template <class Body>
double nanoseconds_each(int count, int calls_per_pass, Body body) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
        body(i);
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    return spent.count() / (static_cast<double>(count) * calls_per_pass);
}

}  // namespace

int main(int argc, char** argv) {
    const int count = (argc > 1 ? std::atoi(argv[1]) : 5) * 1'000'000;
    if (count <= 0) {
        std::fprintf(stderr, "usage: vpc_call_bench [MILLIONS]\n");
        return 2;
    }
    vpc::Machine machine(vpc::MachineConfig{});
    machine.wire(0, std::make_shared<vpc::TestLine>(), 115200);
    vpc::CurrentMachine current(machine);
    pc_inb(com1_msr);  // the line opens on the first touch

    // The calls go out to another translation unit: none is optimised away.
    const double port = nanoseconds_each(count, 2, [](int i) {
        pc_inb(com1_msr);
        pc_outb(com1_scratch, static_cast<uint8_t>(i));
    });
    const double masked = nanoseconds_each(count, 2, [](int) {
        pc_disable_interrupts();
        pc_enable_interrupts();
    });
    const double memory = nanoseconds_each(count, 2, [](int i) {
        pc_peek_word(bios_segment, tick_count_offset);
        pc_poke_byte(spare_segment, 0, static_cast<uint8_t>(i));
    });
    const double eoi = nanoseconds_each(count, 1, [](int) { pc_outb(0x20, 0x20); });
    std::printf("platform calls on the real clock, ns each (%d million of each kind):\n",
                count / 1'000'000);
    std::printf("  port read + write     %6.1f\n", port);
    std::printf("  CLI + STI             %6.1f\n", masked);
    std::printf("  BIOS word read + poke %6.1f\n", memory);
    std::printf("  end-of-interrupt      %6.1f\n", eoi);
    return 0;
}
