#include "platform/host/uart.h"

#include <algorithm>

namespace vpc {

namespace {

constexpr uint8_t msr_delta_mask = msr_delta_cts | msr_delta_dsr | msr_trailing_ri | msr_delta_dcd;
// A character time-out fires after four character times without traffic.
constexpr int timeout_characters = 4;
constexpr int catch_up_characters = 16;

size_t trigger_level(uint8_t fcr) {
    switch (fcr & fcr_trigger_mask) {
        case fcr_trigger_4:
            return 4;
        case fcr_trigger_8:
            return 8;
        case fcr_trigger_14:
            return 14;
        default:
            return 1;
    }
}

}  // namespace

uint16_t divisor_for_speed(uint32_t bits_per_second) {
    if (bits_per_second == 0 || bits_per_second > uart_clock_baud) {
        return 0;
    }
    return static_cast<uint16_t>((uart_clock_baud + bits_per_second / 2) / bits_per_second);
}

Nanos Uart::frame_time() const {
    // LCR sets the frame: a start bit, 5 to 8 data bits (bits 0-1), a parity
    // bit when bit 3 is set, and one stop bit, or two when bit 2 is set
    // (one and a half with 5 data bits). Counted in half bits; a divisor of
    // 0 counts as 65536.
    const Nanos divisor = divisor_ == 0 ? 65536 : divisor_;
    const int data_bits = 5 + (lcr_ & lcr_word_length_mask);
    int half_bits = 2 + 2 * data_bits;
    if (lcr_ & lcr_parity_enable) {
        half_bits += 2;
    }
    if (!(lcr_ & lcr_two_stop_bits)) {
        half_bits += 2;
    } else {
        half_bits += data_bits == 5 ? 3 : 4;
    }
    return divisor * half_bits * one_second / (2 * uart_clock_baud);
}

void Uart::set_absent(bool absent) {
    absent_ = absent;
    update_interrupt();
}

void Uart::attach(Line* line, Nanos now) {
    line_ = line;
    rx_idle_ = false;
    next_rx_at_ = now;
    // The cable was there before the program looked: no delta bits for it.
    refresh_inputs(now);
    msr_ &= static_cast<uint8_t>(~msr_delta_mask);
    outputs_sent_ = false;
    send_outputs(now);
    update_interrupt();
}

ModemOutputs Uart::outputs() const {
    // In loop-back the modem outputs are held inactive towards the line.
    if (loopback()) {
        return ModemOutputs{};
    }
    return ModemOutputs{
        .dtr = (mcr_ & mcr_dtr) != 0, .rts = (mcr_ & mcr_rts) != 0, .brk = (lcr_ & lcr_break) != 0};
}

void Uart::send_outputs(Nanos now) {
    const ModemOutputs now_outputs = outputs();
    if (line_ != nullptr && (!outputs_sent_ || now_outputs != sent_outputs_)) {
        line_->set_outputs(now_outputs, now);
        sent_outputs_ = now_outputs;
        outputs_sent_ = true;
    }
}

void Uart::refresh_inputs(Nanos now) {
    ModemInputs in;
    if (loopback()) {
        in = ModemInputs{.cts = (mcr_ & mcr_rts) != 0,
                         .dsr = (mcr_ & mcr_dtr) != 0,
                         .dcd = (mcr_ & mcr_out2) != 0,
                         .ri = (mcr_ & mcr_out1) != 0};
    } else if (line_ != nullptr) {
        in = line_->inputs(now);
    }
    // MSR's upper half and its deltas follow from the inputs alone, and a
    // look at the devices brings the same inputs nearly always.
    if (in == last_inputs_) {
        return;
    }
    last_inputs_ = in;
    const uint8_t status = static_cast<uint8_t>((in.cts ? msr_cts : 0) | (in.dsr ? msr_dsr : 0) |
                                                (in.ri ? msr_ri : 0) | (in.dcd ? msr_dcd : 0));
    const uint8_t changed = status ^ (msr_ & 0xF0);
    uint8_t deltas = msr_ & msr_delta_mask;
    if (changed & msr_cts) {
        deltas |= msr_delta_cts;
    }
    if (changed & msr_dsr) {
        deltas |= msr_delta_dsr;
    }
    if (changed & msr_dcd) {
        deltas |= msr_delta_dcd;
    }
    // RI reports only its trailing edge: the ring has just ended.
    if ((changed & msr_ri) && !(status & msr_ri)) {
        deltas |= msr_trailing_ri;
    }
    msr_ = status | deltas;
}

uint8_t Uart::line_status() const {
    uint8_t lsr = 0;
    if (!rx_.empty()) {
        lsr |= lsr_data_ready;
    }
    if (overrun_) {
        lsr |= lsr_overrun;
    }
    if (tx_.empty()) {
        lsr |= lsr_thre;
        if (!shifting_) {
            lsr |= lsr_temt;
        }
    }
    return lsr;
}

void Uart::start_shift(Nanos now) {
    if (shifting_ || tx_.empty()) {
        return;
    }
    if (!loopback() && line_ != nullptr && !line_->can_transmit(now)) {
        return;  // THR keeps the byte; THRE stays clear
    }
    shift_byte_ = tx_.front();
    tx_.pop_front();
    shifting_ = true;
    shift_done_at_ = now + character_time();
    if (tx_.empty()) {
        thre_pending_ = true;
    }
}

void Uart::finish_shifts(Nanos now) {
    while (shifting_ && shift_done_at_ <= now) {
        const Nanos done = shift_done_at_;
        shifting_ = false;
        if (loopback()) {
            accept_byte(shift_byte_, done);
        } else if (line_ != nullptr) {
            line_->transmit(shift_byte_, done);
            ++transmitted_;
        }
        start_shift(done);
    }
    start_shift(now);
}

void Uart::accept_byte(uint8_t byte, Nanos now) {
    if (rx_.size() >= rx_capacity()) {
        overrun_ = true;
        if (!fifo_enabled_) {
            // 8250/16450: the new character is moved into RBR over the
            // unread one, which is lost.
            rx_.back() = byte;
            rx_at_.back() = now;
        }
        // 16550 with FIFOs: the character in the shift register is
        // overwritten and never enters the full FIFO.
    } else {
        rx_.push_back(byte);
        rx_at_.push_back(now);
    }
    // A new character restarts the time-out count but does not withdraw a
    // time-out already raised: only reading RBR does that.
    rx_activity_at_ = now;
}

Nanos Uart::rx_due(Nanos now) const {
    // On the real clock the host may wake us late or deschedule us: within a
    // burst the next character is due one character time after this one was
    // due, not after we got round to it (up to a FIFO's worth of catching up).
    return host_may_lag_ && !rx_idle_
               ? std::max(next_rx_at_, now - catch_up_characters * character_time())
               : now;
}

bool Uart::full_buffer_waits(Nanos now) const {
    return !hold_check_ || !hold_check_(rx_at_.front(), rx_due(now));
}

void Uart::update(Nanos now) {
    refresh_inputs(now);
    finish_shifts(now);
    if (ready_to_receive(now)) {
        uint8_t byte = 0;
        if (line_->receive(byte, now)) {
            const Nanos due = rx_due(now);
            const size_t held = rx_.size();
            accept_byte(byte, now);
            if (rx_.size() > held || !fifo_enabled_) {
                rx_at_.back() = due;  // stored, or written over RBR
            }
            next_rx_at_ = due + character_time();
            rx_idle_ = false;
        } else {
            rx_idle_ = true;
        }
    }
    if (fifo_enabled_ && !rx_.empty() && !timeout_pending_ &&
        now >= rx_activity_at_ + timeout_characters * character_time()) {
        timeout_pending_ = true;
    }
    update_interrupt();
}

Nanos Uart::next_event(Nanos now) const {
    Nanos next = never;
    if (shifting_) {
        next = std::min(next, shift_done_at_);
    }
    if (transmit_held()) {
        // The line gives no signal when it takes bytes again: look once a character.
        next = std::min(next, now + character_time());
    }
    if (!loopback() && line_ != nullptr) {
        next = std::min(next, line_->next_change(now));
    }
    return std::min(next, next_receive(now));
}

Nanos Uart::next_receive(Nanos now) const {
    // Also while the line was found empty but pacing forbids a look yet:
    // the descriptor is only watched once a byte may be taken. A character
    // held back by a full receive buffer waits for the program to read RBR,
    // not for time: looking again every nanosecond would spin.
    Nanos next = never;
    if (!loopback() && line_ != nullptr && (!rx_idle_ || next_rx_at_ > now) && !hold_back(now)) {
        next = std::max(next_rx_at_, now + 1);
    }
    if (fifo_enabled_ && !rx_.empty() && !timeout_pending_) {
        next = std::min(next,
                        std::max(rx_activity_at_ + timeout_characters * character_time(), now + 1));
    }
    return next;
}

bool Uart::ready_to_receive(Nanos now) const {
    // A host that lags must not make the program lose bytes a real CPU
    // would have been in time for: the line holds them while the UART is full.
    return !loopback() && line_ != nullptr && now >= next_rx_at_ && !hold_back(now);
}

bool Uart::busy() const {
    if (shifting_ || (fifo_enabled_ && !rx_.empty() && !timeout_pending_)) {
        return true;
    }
    const bool full = host_may_lag_ && rx_.size() >= rx_capacity();
    return !loopback() && line_ != nullptr && !full && line_->bytes_waiting() > 0;
}

void Uart::update_interrupt() {
    uint8_t id = iir_no_interrupt;
    if ((ier_ & ier_line_status) && overrun_) {
        id = iir_line_status;
    } else if ((ier_ & ier_received_data) && rx_.size() >= rx_trigger()) {
        id = iir_received_data;
    } else if ((ier_ & ier_received_data) && timeout_pending_) {
        id = iir_char_timeout;
    } else if ((ier_ & ier_thr_empty) && thre_pending_) {
        id = iir_thr_empty;
    } else if ((ier_ & ier_modem_status) && (msr_ & msr_delta_mask)) {
        id = iir_modem_status;
    }
    iir_ = id;
    const bool level = id != iir_no_interrupt && !absent_;
    const bool drives = drives_irq_line();
    if (level != irq_level_ || drives != drives_line_) {
        irq_level_ = level;
        drives_line_ = drives;
        if (irq_output_.changed != nullptr) {
            irq_output_.changed(irq_output_.context, irq_output_.port, level && drives);
        }
    }
}

uint8_t Uart::peek(uint16_t reg) const {
    if (absent_) {
        return 0xFF;
    }
    switch (reg) {
        case uart_data:
            if (dlab()) {
                return static_cast<uint8_t>(divisor_ & 0xFF);
            }
            return rx_.empty() ? last_rbr_ : rx_.front();
        case uart_ier:
            return dlab() ? static_cast<uint8_t>(divisor_ >> 8) : ier_;
        case uart_iir:
            return static_cast<uint8_t>(iir_ | (fifo_enabled_ ? iir_fifos_enabled : 0));
        case uart_lcr:
            return lcr_;
        case uart_mcr:
            return mcr_;
        case uart_lsr:
            return line_status();
        case uart_msr:
            return msr_;
        case uart_scratch:
            return scratch_;
        default:
            return 0xFF;
    }
}

uint8_t Uart::read(uint16_t reg, Nanos now) {
    if (absent_) {
        return 0xFF;
    }
    // The status registers are polled many times per character: each is
    // read and cleared here, and the interrupt output is worked out again
    // only after a read that changed something.
    switch (reg) {
        case uart_lsr: {
            const uint8_t value = line_status();
            if (overrun_) {
                overrun_ = false;
                update_interrupt();
            }
            return value;
        }
        case uart_msr: {
            const uint8_t value = msr_;
            if (msr_ & msr_delta_mask) {
                msr_ &= static_cast<uint8_t>(~msr_delta_mask);
                update_interrupt();
            }
            return value;
        }
        case uart_data:
            if (!dlab() && !rx_.empty()) {
                last_rbr_ = rx_.front();
                rx_.pop_front();
                rx_at_.pop_front();
                rx_activity_at_ = now;
                timeout_pending_ = false;
                update_interrupt();
                return last_rbr_;
            }
            return peek(reg);
        case uart_iir: {
            const uint8_t value = peek(reg);
            // Reading IIR acknowledges THR empty, but only when that is what
            // it reported.
            if ((value & (iir_no_interrupt | iir_id_mask)) == iir_thr_empty) {
                thre_pending_ = false;
                update_interrupt();
            }
            return value;
        }
        default:
            return peek(reg);
    }
}

void Uart::write(uint16_t reg, uint8_t value, Nanos now) {
    if (absent_) {
        return;
    }
    if (write_observer_) {
        write_observer_(UartWrite{now, reg, value, dlab()});
    }
    switch (reg) {
        case uart_data:
            if (dlab()) {
                divisor_ = static_cast<uint16_t>((divisor_ & 0xFF00) | value);
                character_time_ = 0;
                break;
            }
            if (tx_.size() < (fifo_enabled_ ? uart_fifo_size : 1)) {
                tx_.push_back(value);
            } else if (!fifo_enabled_) {
                tx_.back() = value;  // a full THR is simply overwritten
            }
            thre_pending_ = false;
            start_shift(now);
            break;
        case uart_ier:
            if (dlab()) {
                divisor_ = static_cast<uint16_t>((divisor_ & 0x00FF) | (value << 8));
                character_time_ = 0;
                break;
            }
            // Enabling the THR empty interrupt while THR is empty raises it at once.
            if ((value & ier_thr_empty) && !(ier_ & ier_thr_empty) && tx_.empty()) {
                thre_pending_ = true;
            }
            ier_ = value & 0x0F;
            break;
        case uart_fcr: {
            const bool enable = (value & fcr_enable) != 0;
            const bool tx_was_empty = tx_.empty();
            if (enable != fifo_enabled_) {
                rx_.clear();  // switching the FIFOs on or off empties them
                rx_at_.clear();
                tx_.clear();
            }
            fifo_enabled_ = enable;
            if (enable && (value & fcr_clear_receive)) {
                rx_.clear();
                rx_at_.clear();
                timeout_pending_ = false;
            }
            if (enable && (value & fcr_clear_transmit)) {
                tx_.clear();
            }
            if (!tx_was_empty && tx_.empty()) {
                thre_pending_ = true;
            }
            trigger_ = trigger_level(value);
            break;
        }
        case uart_lcr:
            lcr_ = value;
            character_time_ = 0;
            send_outputs(now);
            break;
        case uart_mcr:
            mcr_ = value & 0x1F;
            send_outputs(now);
            refresh_inputs(now);
            break;
        case uart_scratch:
            scratch_ = value;
            break;
        default:
            break;  // LSR and MSR are read-only
    }
    update_interrupt();
}

}  // namespace vpc
