#include "protocol/receiver.h"

#include "platform/pc.h"
#include "protocol/front_end.h"
#include "protocol/transfer_clock.h"
#include "protocol/wire.h"
#include "serial/byte_io.h"
#include "serial/keys.h"
#include "serial/port.h"

namespace {

enum : uint16_t {
    frame_start_limit_ms = 2000,
    header_byte_limit_ms = 1000,
    end_pair_limit_ms = 2000,
    // The sender's end is five runs of EOT x3, 10 ms apart, and then nothing:
    // the line must stay quiet this long after the last EOT.
    end_quiet_ms = 500,
    end_min_eot = 3,  // the pair and the rest of its run
    // The sender's end opens a hunt, after a few failed attempts at most (a
    // damaged EOT, the handshake's late ENQ pair). EOT runs met after more
    // are inside data whose frame start was lost, its header and data
    // bytes taken one by one as failed attempts.
    end_max_failed_attempts = 8,
    // Damaged bytes amid the sender's EOT runs passed over once a whole run
    // has come: without this, damage to one of the last EOTs would leave a
    // complete copy waiting for an end that has already gone by.
    end_max_damaged = 2,
    stray_byte_pause_ms = 20,
    complaint_pause_ms = 50,
    burst_after_attempts = 350,
    give_up_after_attempts = 2400,
    data_phase_ticks = 1000,
    ack_run = 3,
    reject_run = 4,
    cancel_in_block = 10,
    cancel_at_cycle_end = 3,
};

// The receiver's own working state for the whole receive run.
struct ReceiverState {
    bool header_ok;
    uint16_t bad_header_count;
    bool burst_sent;
    uint16_t header_values[4];  // length low, length high, CRC low, CRC high
    uint16_t header_crc;
    uint16_t block_length;
    bool carrier_lost;  // the run ended for want of carrier; logged at the end
    // A block was refused (bad CRC, bad header) and has not come again: the
    // sender owes it, so EOT runs now mean it took a damaged answer for an
    // acknowledgement, and the copy lacks that block.
    bool block_refused;
    // The first block refused for its CRC since the last one stored: the
    // sender resends a refused block unchanged, so a block with another CRC
    // field is one it moved on to, having taken a damaged answer for our
    // acknowledgement. The CRC worked out over the refused data also names
    // it, in case the damage was to the CRC field itself.
    bool owed_known;
    uint16_t owed_length_field;
    uint16_t owed_crc_field;
    uint16_t owed_computed_crc;
};

ReceiverState rx;
TransferState& rs = transfer_state;

void complain(const char* text) {
    status_message(text);
    rs.message_showing = true;
}

void all_well_again() {
    if (rs.message_showing) {
        status_message("Allok!     ");
        rs.message_showing = false;
    }
}

// Carrier loss cancels the transfer, but not a file whose end is already in
// (its last block stored, or the sender's EOT runs heard): a sender that
// has finished hangs up, and the copy is complete.
void end_without_carrier() {
    if (carrier_present() || rs.last_block) {
        return;
    }
    if (!rs.receiver_stop) {
        rx.carrier_lost = true;
    }
    rs.receiver_cancelled = true;
    rs.receiver_stop = true;
}

// The receive ends without a copy, for the reason the error log is given.
void cancel_with_error(const char* text) {
    log_error(text);
    rs.receiver_cancelled = true;
    rs.receiver_stop = true;
}

// The key test after an attempt, after the data phase (CAN x10) and at the
// end of a cycle (CAN x3).
void key_test(uint16_t cancel_run) {
    if (cancel_key_pressed()) {
        rs.receiver_cancelled = true;
        rs.receiver_stop = true;
        send_repeated(CAN, cancel_run);
        log_activity("Receive Aborted from Keyboard!");
    }
}

// A SYN has opened the attempt: a second SYN and a header follow, or nothing.
void read_header() {
    uint8_t second;
    recv_timed(second, header_byte_limit_ms);
    if (second != SYN) {
        return;  // dropped; no count, no pause
    }
    // A header byte that never came reads as 0, and zeros can pass for a
    // good header (length 1, CRC 0) that the late bytes then match: so a
    // header with a missing byte is bad whatever its values.
    bool all_arrived = true;
    for (uint16_t& value : rx.header_values) {
        all_arrived = recv_timed_word(value, header_byte_limit_ms) && all_arrived;
    }
    rs.length_field = static_cast<uint16_t>(rx.header_values[1] * 256 + rx.header_values[0]);
    rx.header_crc = static_cast<uint16_t>(rx.header_values[3] * 256 + rx.header_values[2]);
    if (all_arrived && rs.length_field <= max_length_field) {
        status_update();
        rx.header_ok = true;
        rx.bad_header_count = 0;
        all_well_again();
        return;
    }
    rx.block_refused = true;
    send_repeated(NAK, reject_run);
    if (!all_arrived) {
        // The sender may be past its data already, in its answer wait, where
        // only a SUB pair makes it resend.
        send_repeated(SUB, reject_run);
    }
    ring_reset();
    ++rx.bad_header_count;
    complain("Bad Header!");
    pc_wait_ms(complaint_pause_ms);
}

// An EOT or CAN has opened the attempt: true when its pair is complete.
bool pair_follows(uint8_t code) {
    uint8_t second;
    recv_timed(second, end_pair_limit_ms);
    if (second == code) {
        return true;
    }
    ++rx.bad_header_count;
    return false;
}

// After an EOT pair: true when it is the sender's end of file, the rest of
// its EOT runs (a damaged byte or two among them) and then a quiet line. An
// EOT pair inside a frame's data (the frame's start was lost) is followed by
// other data bytes instead; the first of them that is not passed over stays
// in the ring, as it may start the next frame.
bool end_of_file_follows() {
    uint16_t eot_count = 2;
    uint16_t damaged = 0;
    while (byte_arrives_within(end_quiet_ms)) {
        if (ring_peek() == EOT) {
            ++eot_count;
        } else if (eot_count >= end_min_eot && damaged < end_max_damaged) {
            ++damaged;
        } else {
            return false;
        }
        ring_take();
    }
    return eot_count >= end_min_eot;
}

// An EOT pair has opened the attempt.
void take_end_of_file() {
    if (rx.bad_header_count > end_max_failed_attempts || !end_of_file_follows()) {
        ++rx.bad_header_count;
        return;
    }
    rs.receiver_stop = true;
    if (rx.block_refused) {
        rs.receiver_cancelled = true;
    } else {
        rs.last_block = true;
    }
    log_activity(" ** RECV got EOT!");
    if (rx.block_refused) {
        log_error(" *** EOT after a Bad Block! File incomplete!");
    }
}

void header_attempt() {
    uint8_t first;
    recv_timed(first, frame_start_limit_ms);
    if (first == SYN) {
        read_header();
    } else if (first == 0) {
        ++rx.bad_header_count;
    } else if (first == EOT) {
        if (pair_follows(EOT)) {
            take_end_of_file();
        }
    } else if (first == CAN) {
        if (pair_follows(CAN)) {
            rs.receiver_cancelled = true;
            rs.receiver_stop = true;
            log_activity(" ** Sender sent CAN!");
        }
    } else {
        ++rx.bad_header_count;
        pc_wait_ms(stray_byte_pause_ms);
    }

    if (rx.bad_header_count > burst_after_attempts && !rx.burst_sent) {
        send_repeated(NAK, reject_run);
        send_repeated(SUB, reject_run);
        ring_reset();
        rx.burst_sent = true;
        complain("No Receive!");
        pc_wait_ms(complaint_pause_ms);
    }
    if (rx.bad_header_count > give_up_after_attempts) {
        cancel_with_error(" *** Recv Timeout! No Good Headers?");
    }
    end_without_carrier();
    key_test(cancel_in_block);
}

// The data bytes straight from the ring: one per pass, with the carrier and
// the phase's 1000-tick limit tested on every pass.
void collect_data() {
    rs.data_index = 0;
    rs.data_done = false;
    rx.block_length = static_cast<uint16_t>(rs.length_field + 1);
    const uint16_t msr_port = port_state.msr_port;
    rs.clock.wait_start = read_ticks();
    while (!rs.data_done) {
        if (rx_ring.count > 0) {
            rs.block_buffer[rs.data_index] = ring_take();
            ++rs.data_index;
        }
        if (rs.data_index > rs.length_field) {
            rs.data_done = true;
        }
        if (!(pc_inb(msr_port) & msr_dcd)) {
            rs.data_done = true;
        }
        rs.clock.wait_now = read_ticks();
        if (elapsed_ticks(rs.clock.wait_now, rs.clock.wait_start) > data_phase_ticks) {
            rs.data_done = true;
        }
    }
}

// A block that cannot be stored must not be acknowledged: the sender would
// count it as delivered. It is cancelled instead, and the partial copy goes
// before the error record is written, so the record finds room on a full
// disk.
void refuse_block() {
    send_repeated(CAN, cancel_in_block);
    complain("Write Fail!");
    drop_transfer_file();
    cancel_with_error(" *** Write to file failed! Disk full?");
}

// A block whose CRC matched but that is not the refused one it should be:
// the copy lacks a block, and the sender cannot be asked for it again.
bool skips_owed_block() {
    if (!rx.owed_known || rx.header_crc == rx.owed_crc_field) {
        return false;
    }
    return rs.length_field != rx.owed_length_field || rx.header_crc != rx.owed_computed_crc;
}

void refuse_skipped_block() {
    send_repeated(CAN, cancel_in_block);
    cancel_with_error(" *** New Block after a Bad Block! File incomplete!");
}

void refuse_bad_crc() {
    rx.block_refused = true;
    if (!rx.owed_known) {
        rx.owed_known = true;
        rx.owed_length_field = rs.length_field;
        rx.owed_crc_field = rx.header_crc;
        rx.owed_computed_crc = rs.computed_crc;
    }
    send_repeated(SUB, reject_run);
    ring_reset();
    if (!rs.receiver_stop) {
        complain("Bad CRC!   ");
        rx.header_ok = false;
    }
}

// A block whose CRC matched: stored and written through first, then
// acknowledged and booked.
void accept_block() {
    ring_reset();
    rs.clock.block_end = read_ticks();
    if (pc_file_write(rs.transfer_file, rs.block_buffer, rx.block_length) != rx.block_length ||
        !pc_file_flush(rs.transfer_file)) {
        refuse_block();
        return;
    }
    rx.block_refused = false;
    rx.owed_known = false;
    send_repeated(SYN, ack_run);
    const Seconds seconds =
        receiver_floor(ticks_to_seconds(elapsed_ticks(rs.clock.block_end, rs.clock.block_start)));
    update_throughput(rx.block_length, seconds);
    ++rs.stats.block_number;
    status_update();
    if (rs.length_field < max_length_field) {
        rs.last_block = true;
    }
    all_well_again();
}

}  // namespace

void run_receiver() {
    rs.receiver_cancelled = false;
    rs.receiver_stop = false;
    rx = ReceiverState{};
    rx.header_ok = true;  // the first cycle starts the block timer
    rs.break_cancel_run = cancel_in_block;

    for (;;) {
        if (rx.header_ok) {
            rs.clock.block_start = read_ticks();
        }
        rx.header_ok = false;
        for (uint16_t& value : rx.header_values) {
            value = 0;
        }
        rx.bad_header_count = 0;
        rx.burst_sent = false;

        while (!rx.header_ok && !rs.receiver_stop) {
            header_attempt();
        }
        if (rx.header_ok && !rs.receiver_cancelled) {
            collect_data();
            key_test(cancel_in_block);
            rs.computed_crc = block_crc(rs.length_field);
            if (rs.computed_crc != rx.header_crc) {
                refuse_bad_crc();
            } else if (skips_owed_block()) {
                refuse_skipped_block();
            } else {
                accept_block();
            }
            end_without_carrier();
        }
        key_test(cancel_at_cycle_end);
        if (rs.receiver_stop || rs.last_block) {
            break;
        }
    }
    rs.break_cancel_run = 0;
    if (rs.last_block) {
        log_activity(" ** LastBlock Processed by RECV!");
    }
    if (rx.carrier_lost) {
        log_error(carrier_lost_text);
    }
}
