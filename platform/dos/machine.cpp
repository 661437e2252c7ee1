// Port I/O, the interrupt flag, far memory, the hardware interrupt entry, the
// millisecond wait on the 8254 timer and the speaker.
//
// Far memory is reached through FS and GS only: the compiled code relies on
// DS = ES = SS, so those are never changed.

#include "platform/dos/dos.h"
#include "platform/pc.h"

namespace {

// 8254 programmable interval timer, clocked at 1 193 182 Hz.
enum PitPort : uint16_t {
    pit_channel0 = 0x40,
    pit_channel2 = 0x42,
    pit_control = 0x43,
};

enum PitControl : uint8_t {
    pit_latch_channel0 = 0x00,        // counter latch, channel 0
    pit_read_back_status0 = 0xE2,     // read-back: status only, channel 0
    pit_channel2_square_wave = 0xB6,  // channel 2, low then high byte, mode 3
};

// Read-back status: bits 1-3 hold the counter's mode. Modes 3 and 7 (square
// wave) are the ones with bits 1 and 2 both set.
enum : uint8_t { pit_status_square_wave_bits = 0x06 };

enum : uint32_t { pit_hz = 1193182 };
enum : uint16_t { pit_counts_per_ms = 1193 };

// Port 61h: bit 0 gates timer channel 2, bit 1 connects it to the speaker.
enum : uint16_t { system_control_port = 0x61 };
enum : uint8_t { speaker_gate = 0x01, speaker_data = 0x02 };

// 0 until measured: how many counter steps the timer makes per millisecond.
// In mode 3 (the BIOS's usual set-up) the count falls by 2 per input clock.
uint16_t steps_per_ms = 0;

uint16_t read_channel0() {
    pc_outb(pit_control, pit_latch_channel0);
    uint8_t low = pc_inb(pit_channel0);
    uint8_t high = pc_inb(pit_channel0);
    return static_cast<uint16_t>(high << 8 | low);
}

uint16_t measure_steps_per_ms() {
    pc_disable_interrupts();
    pc_outb(pit_control, pit_read_back_status0);
    uint8_t status = pc_inb(pit_channel0);
    pc_enable_interrupts();
    bool square_wave = (status & pit_status_square_wave_bits) == pit_status_square_wave_bits;
    return square_wave ? 2 * pit_counts_per_ms : pit_counts_per_ms;
}

}  // namespace

void (*dos_isr_body)() = nullptr;

uint8_t pc_inb(uint16_t port) {
    uint8_t value;
    asm volatile("inb %w1, %0" : "=a"(value) : "Nd"(port));
    return value;
}

void pc_outb(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}

void pc_disable_interrupts() {
    asm volatile("cli" ::: "memory");
}
void pc_enable_interrupts() {
    asm volatile("sti" ::: "memory");
}

FarAddr pc_interrupt_entry(void (*body)()) {
    dos_isr_body = body;
    uint16_t segment;
    asm volatile("movw %%cs, %0" : "=r"(segment));
    return static_cast<FarAddr>(segment) << 16 |
           dos_offset(reinterpret_cast<const void*>(dos_isr_entry));
}

uint8_t pc_peek_byte(uint16_t segment, uint16_t offset) {
    uint8_t value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

uint32_t pc_read_tick_count() {
    pc_disable_interrupts();
    const uint16_t high = pc_peek_word(bios_data_segment, bios_tick_count + 2);
    const uint16_t low = pc_peek_word(bios_data_segment, bios_tick_count);
    pc_enable_interrupts();
    return static_cast<uint32_t>(high) << 16 | low;
}

uint16_t pc_peek_word(uint16_t segment, uint16_t offset) {
    uint16_t value;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0"
                 : "=r"(value)
                 : "r"(segment), "r"(static_cast<uint32_t>(offset))
                 : "memory");
    return value;
}

void pc_poke_byte(uint16_t segment, uint16_t offset, uint8_t value) {
    asm volatile("movw %w0, %%fs\n\tmovb %b2, %%fs:(%1)"
                 :
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)), "q"(value)
                 : "memory");
}

void pc_poke_word(uint16_t segment, uint16_t offset, uint16_t value) {
    asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%1)"
                 :
                 : "r"(segment), "r"(static_cast<uint32_t>(offset)), "r"(value)
                 : "memory");
}

// Counts timer steps rather than loop turns, so the wait is the same on any
// processor. Channel 0 wraps every 55 ms; reading it far more often than that
// keeps the 16-bit difference between two readings exact.
void pc_wait_ms(uint16_t ms) {
    if (steps_per_ms == 0)
        steps_per_ms = measure_steps_per_ms();
    uint32_t remaining = static_cast<uint32_t>(ms) * steps_per_ms;
    uint16_t last = read_channel0();
    while (remaining > 0) {
        uint16_t now = read_channel0();
        uint16_t elapsed = static_cast<uint16_t>(last - now);  // the counter counts down
        last = now;
        if (elapsed >= remaining)
            break;
        remaining -= elapsed;
    }
}

void pc_sound(uint16_t hertz) {
    if (hertz < 19)
        hertz = 19;  // the divisor must fit 16 bits
    uint16_t divisor = static_cast<uint16_t>(pit_hz / hertz);
    pc_outb(pit_control, pit_channel2_square_wave);
    pc_outb(pit_channel2, static_cast<uint8_t>(divisor));
    pc_outb(pit_channel2, static_cast<uint8_t>(divisor >> 8));
    pc_outb(system_control_port, pc_inb(system_control_port) | speaker_gate | speaker_data);
}

void pc_nosound() {
    pc_outb(system_control_port, pc_inb(system_control_port) & ~(speaker_gate | speaker_data));
}
