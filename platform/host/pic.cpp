#include "platform/host/pic.h"

#include "platform/pc.h"

namespace vpc {

namespace {

constexpr uint8_t icw1_flag = 0x10;  // a write to port 20h with this bit starts initialisation
constexpr uint8_t ocw3_flag = 0x08;
constexpr uint8_t ocw3_read_mask = 0x03;
constexpr uint8_t ocw3_read_irr = 0x02;
constexpr uint8_t ocw3_read_isr = 0x03;
constexpr uint8_t ocw2_command_mask = 0xE0;
constexpr uint8_t ocw2_specific_eoi = 0x60;
constexpr uint8_t ocw2_level_mask = 0x07;

}  // namespace

uint8_t Pic::read(uint16_t port) {
    if (port == pic_mask_register) {
        return imr_;
    }
    return read_isr_ ? isr_ : irr_;
}

void Pic::write(uint16_t port, uint8_t value) {
    if (port == pic_mask_register) {
        imr_ = value;
        return;
    }
    if (value & icw1_flag) {
        return;
    }
    if (value & ocw3_flag) {
        if ((value & ocw3_read_mask) == ocw3_read_irr) {
            read_isr_ = false;
        } else if ((value & ocw3_read_mask) == ocw3_read_isr) {
            read_isr_ = true;
        }
        return;
    }
    const uint8_t command = value & ocw2_command_mask;
    if (command == pic_non_specific_eoi) {
        end_of_interrupt();
    } else if (command == ocw2_specific_eoi) {
        isr_ &= static_cast<uint8_t>(~(1u << (value & ocw2_level_mask)));
    }
}

void Pic::end_of_interrupt() {
    // The highest priority in service is the lowest bit set.
    isr_ &= static_cast<uint8_t>(isr_ - 1);
}

int Pic::deliverable_request() const {
    // The highest priority request, unless something of the same or a
    // higher priority is in service.
    const int irq = __builtin_ctz(static_cast<unsigned>(irr_ & ~imr_));
    return (isr_ & ((2u << irq) - 1)) != 0 ? -1 : irq;
}

void Pic::acknowledge(int irq) {
    const uint8_t bit = static_cast<uint8_t>(1u << irq);
    irr_ &= static_cast<uint8_t>(~bit);
    isr_ |= bit;
}

}  // namespace vpc
