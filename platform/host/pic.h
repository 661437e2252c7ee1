// The master 8259 interrupt controller of the virtual PC.
//
// Requests are edge-triggered as on a PC/AT: a rising interrupt line latches
// its bit in the request register, and a line that stays high asks nothing
// more. Fixed priority (IRQ0 highest), a mask register at port 21h, the
// request and in-service registers readable at port 20h (OCW3 selects which),
// non-specific and specific EOI. Initialisation words are ignored: the BIOS
// has already set the controller up.
#pragma once

#include <cstdint>

namespace vpc {

// The mask a BIOS leaves: timer, keyboard, cascade and disk enabled.
constexpr uint8_t power_on_pic_mask = 0xB8;

class Pic {
public:
    // Asked on every received byte: inline.
    void set_line(int irq, bool level) {
        const uint8_t bit = static_cast<uint8_t>(1u << irq);
        if (level && !(lines_ & bit)) {
            irr_ |= bit;
        } else if (!level) {
            // A request that falls before the acknowledge is gone (the chip
            // would answer with a spurious IRQ7, which the BIOS ignores).
            irr_ &= static_cast<uint8_t>(~bit);
        }
        lines_ = level ? (lines_ | bit) : (lines_ & ~bit);
    }
    uint8_t read(uint16_t port);
    void write(uint16_t port, uint8_t value);

    // The IRQ the CPU would take now: requested, unmasked and above every
    // IRQ in service; -1 when none.
    int deliverable() const {
        // The common case, asked on every platform call.
        return (irr_ & ~imr_) == 0 ? -1 : deliverable_request();
    }
    // The CPU's acknowledge cycle: the request moves into service.
    void acknowledge(int irq);

    uint8_t mask() const { return imr_; }
    uint8_t requests() const { return irr_; }
    uint8_t in_service() const { return isr_; }

private:
    int deliverable_request() const;
    void end_of_interrupt();

    uint8_t imr_ = power_on_pic_mask;
    uint8_t irr_ = 0;
    uint8_t isr_ = 0;
    uint8_t lines_ = 0;
    bool read_isr_ = false;
};

}  // namespace vpc
