#include "protocol/sender.h"

#include "platform/pc.h"
#include "protocol/front_end.h"
#include "protocol/synchronise.h"
#include "protocol/transfer_clock.h"
#include "protocol/wire.h"
#include "serial/byte_io.h"
#include "serial/keys.h"
#include "serial/port.h"

namespace {

enum : uint16_t {
    pair_limit_in_data_ms = 20,
    answer_limit_ms = 4000,
    answer_timeout_ticks = 100,
    max_resends = 6,  // the seventh failed resend ends the transfer
    eot_runs = 5,
    eot_run_length = 3,
    eot_pause_ms = 10,
    cancel_after_data = 128,
    cancel_at_cycle_end = 12,
    cancel_answer = 10,
    // How long the line must stay quiet before the first frame: long when
    // the partner may still be in the pause between its tries, short once
    // it is known to be listening.
    settle_quiet_ms = 1200,
    settle_short_quiet_ms = 150,
    settle_limit_ms = 5000,
};

TransferState& rs = transfer_state;
int32_t bytes_read;  // of the file, by the blocks read so far
bool carrier_lost;   // logged once, when the loop ends

// What may still come of an answer we acted on. A line that holds bytes for
// a while (a modem resending a damaged packet, a stalled adapter or network)
// can deliver the rest of a run long after its pair, when the block has been
// resent and the receiver's answer to the resend follows right behind it.
// Taken as a new SUB pair, that rest would resend a block the receiver has
// already kept, and the receiver, which cannot tell one block from another,
// would keep it twice. So what may still come is counted, and that many bytes
// of each code are dropped whenever they come: after a SUB pair the run's
// other two SUBs; after a NAK pair its other two NAKs and the SUB x4 of the
// receiver's NAK+SUB burst, which a bad header's NAK x4 does not have (if the
// resend of such a block fails its CRC, that SUB x4 is taken for the burst's
// and the sender runs out of answer time: a failed transfer, never a wrong
// copy). An acknowledgement ends it all: what was sent before it has come.
enum : uint8_t { answer_run_length = 4 };  // SUB x4, NAK x4
struct RunRest {
    uint8_t code;
    uint8_t left;
};
RunRest run_rests[2];  // in the order they may come

void forget_run_rests() {
    run_rests[0].left = run_rests[1].left = 0;
}

void expect_run_rest(uint8_t code) {
    run_rests[0].code = code;
    run_rests[0].left = answer_run_length - 2;
    run_rests[1].code = SUB;
    run_rests[1].left = code == NAK ? answer_run_length : 0;
}

// True when `byte` is the late rest of an answer: no new answer.
bool is_run_rest(uint8_t byte) {
    for (RunRest& rest : run_rests) {
        if (rest.left > 0 && byte == rest.code) {
            --rest.left;
            return true;
        }
    }
    return false;
}

// Empties the receive ring, counting off what it held of a run's rest.
void flush_answers() {
    for (uint16_t held = rx_ring.count; held > 0; --held) {
        is_run_rest(ring_take());
    }
}

// recv_timed for the receiver's answers: the rest of a run is passed over.
bool recv_answer(uint8_t& byte, uint16_t limit_ms) {
    bool arrived;
    do {
        arrived = recv_timed(byte, limit_ms);
    } while (arrived && is_run_rest(byte));
    return arrived;
}

void lose_carrier() {
    carrier_lost = true;
    rs.send_failed = rs.send_stop = true;
}

// The end of the file: no more frames, the EOT runs instead.
void send_end_of_file() {
    log_activity("LastBlock Processed!");
    for (uint16_t i = 0; i < eot_runs; ++i) {
        send_repeated(EOT, eot_run_length);
        pc_wait_ms(eot_pause_ms);
    }
    rs.send_stop = true;
    // When the last block was full, only the EOT runs tell the receiver that
    // the file is complete: without carrier they may never have arrived.
    if (rs.size_is_block_multiple && !carrier_present()) {
        lose_carrier();
        return;
    }
    rs.send_complete = true;
}

// The file gave fewer bytes than its size promised (it shrank, or the disk
// failed): what was sent is not the file, so the receiver is told to drop
// it. Its CAN pair is taken in the header wait that our first SYN opened.
void abandon_unreadable_file() {
    send_repeated(CAN, cancel_answer);
    log_error(" *** Read from file failed!");
    rs.send_failed = rs.send_stop = true;
}

// The frame start of a new block: false when no frame follows, because the
// file is empty (only the end goes out) or could not be read.
bool start_new_block() {
    rs.clock.block_start = read_ticks();
    if (rs.file_size == 0) {
        send_end_of_file();
        return false;
    }
    send_one(SYN);
    // Never more than the size measured at the start: what is sent is the
    // file as it was then, and a short read is an error, not an end.
    const int32_t left = rs.file_size - bytes_read;
    const uint16_t wanted =
        left < BLOCK_SIZE ? static_cast<uint16_t>(left) : static_cast<uint16_t>(BLOCK_SIZE);
    const uint16_t count = pc_file_read(rs.transfer_file, rs.block_buffer, wanted);
    if (count != wanted) {
        abandon_unreadable_file();
        return false;
    }
    bytes_read += count;
    if (count != BLOCK_SIZE) {
        rs.last_block = true;
    }
    rs.length_field = static_cast<uint16_t>(count - 1);
    send_one(SYN);
    rs.computed_crc = block_crc(rs.length_field);
    rs.retry_count = 0;
    status_update();
    return true;
}

// The data phase: the bytes straight to the UART, with a look at the ring after
// each byte for the receiver's NAK or CAN pair.
void send_data() {
    const uint16_t data_port = port_state.data_port;
    while (!rs.data_done) {
        const SendReady ready = wait_send_ready();
        if (ready == send_no_carrier) {
            rs.data_done = true;
            lose_carrier();
        } else if (ready == send_cancelled) {
            // The far end held CTS low and the user pressed a cancel key: the
            // phase ends here and the key test after it cancels.
            rs.data_done = true;
        } else {
            pc_outb(data_port, rs.block_buffer[rs.data_index]);
            ++rs.data_index;
            if (rs.data_index > rs.length_field) {
                rs.data_done = true;
            }
        }
        if (rx_ring.count > 0) {
            const uint8_t byte = ring_get();
            uint8_t second;
            if (is_run_rest(byte)) {
                // dropped
            } else if (byte == NAK) {
                recv_answer(second, pair_limit_in_data_ms);
                if (second == NAK) {
                    expect_run_rest(NAK);
                    flush_answers();
                    rs.data_done = true;
                    rs.resend_now = true;
                }
            } else if (byte == CAN) {
                recv_answer(second, pair_limit_in_data_ms);
                if (second == CAN) {
                    // The receiver has stopped: no answer is coming, and an
                    // answer wait would only end in a false "No response".
                    rs.data_done = true;
                    rs.send_failed = rs.send_stop = true;
                    log_activity(" ** Rcvr sent a CAN!");
                }
            }
        }
        if (!carrier_present()) {
            rs.data_done = true;
            lose_carrier();
        }
    }
}

// The receiver's CAN pair outside the data: stop, and answer it.
void take_receivers_cancel() {
    rs.send_stop = true;
    send_repeated(CAN, cancel_answer);
    log_activity("Recv sent a CAN!");
}

// The answer wait: a SYN pair acknowledges, SUB pair asks for a resend, CAN pair
// cancels; silence for more than 100 ticks means the receiver is gone.
void wait_for_answer() {
    bool got_sub = false;
    rs.clock.wait_start = read_ticks();
    while (!rs.send_stop && rs.awaiting_ack && !got_sub) {
        if (rx_ring.count == 0) {
            wait_for_data(answer_limit_ms);
        }
        uint8_t byte;
        recv_answer(byte, answer_limit_ms);
        if (byte == SYN || byte == CAN || byte == SUB) {
            uint8_t second;
            recv_answer(second, answer_limit_ms);
            if (second == byte) {
                if (byte == SYN) {
                    forget_run_rests();
                    flush_answers();
                    rs.awaiting_ack = false;
                    rs.retry_count = 0;
                } else if (byte == CAN) {
                    take_receivers_cancel();
                } else {
                    expect_run_rest(SUB);
                    flush_answers();
                    got_sub = true;
                }
            }
        }
        if (!carrier_present()) {
            lose_carrier();
        }
        rs.clock.wait_now = read_ticks();
        if (elapsed_ticks(rs.clock.wait_now, rs.clock.wait_start) > answer_timeout_ticks) {
            rs.send_stop = true;
            log_error(" ** No response from RECV!");
        }
    }
}

void book_block() {
    rs.clock.block_end = read_ticks();
    rs.retry_count = 0;
    const Seconds seconds =
        sender_floor(ticks_to_seconds(elapsed_ticks(rs.clock.block_end, rs.clock.block_start)));
    update_throughput(static_cast<uint16_t>(rs.length_field + 1), seconds);
    if (rs.size_is_block_multiple && rs.stats.bytes_total >= rs.file_size) {
        rs.last_block = true;
    }
    if (rs.last_block) {
        send_end_of_file();
    } else {
        ++rs.stats.block_number;
    }
}

// A partner that empties its receive ring when it synchronises throws away
// a frame that arrived before that moment. When the pair that synchronised
// us had been waiting in our ring, the partner may still be in the 900 ms
// pause between its tries, and its next try answers our pair and empties
// its ring: the first frame waits until the line has been quiet for longer
// than that pause. Otherwise the partner is listening and answers at once,
// and a short quiet after its last ENQ is enough. ENQ and stray bytes are
// dropped; a CAN pair is the receiver's cancel, taken as in the answer wait.
void settle_after_handshake() {
    uint16_t quiet_needed = partner_may_be_pausing() ? settle_quiet_ms : settle_short_quiet_ms;
    uint16_t quiet_ms = 0;
    for (uint16_t waited_ms = 0; quiet_ms < quiet_needed && waited_ms < settle_limit_ms;
         ++waited_ms) {
        if (rx_ring.count > 0) {
            quiet_ms = 0;
            const uint8_t byte = ring_take();
            if (byte == ENQ) {
                quiet_needed = settle_short_quiet_ms;  // its answer follows at once
            } else if (byte == CAN) {
                uint8_t second;
                recv_timed(second, answer_limit_ms);
                if (second == CAN) {
                    take_receivers_cancel();
                    return;
                }
            }
        } else {
            ++quiet_ms;
        }
        if (!carrier_present()) {
            lose_carrier();
            return;
        }
        pc_wait_ms(1);
    }
}

}  // namespace

void run_sender() {
    rs.send_stop = rs.send_failed = rs.send_complete = false;
    rs.last_block = rs.awaiting_ack = rs.resend_now = false;
    rs.retry_count = 0;
    bytes_read = 0;
    carrier_lost = false;
    forget_run_rests();
    rs.break_cancel_run = cancel_at_cycle_end;
    settle_after_handshake();

    while (!rs.send_stop && !rs.send_failed) {
        const bool resend = rs.awaiting_ack;
        if (resend) {
            send_repeated(SYN, 2);
            ++rs.retry_count;
        } else if (!start_new_block()) {
            break;
        }

        send_one(static_cast<uint8_t>(rs.length_field & 0xFF));
        send_one(static_cast<uint8_t>(rs.length_field >> 8));
        if (resend) {
            status_resend(rs.retry_count);
            rs.message_showing = true;
        } else if (rs.message_showing) {
            status_message("Allok!   ");
            rs.message_showing = false;
        }
        rs.data_index = 0;
        rs.data_done = false;
        send_one(static_cast<uint8_t>(rs.computed_crc & 0xFF));
        rs.resend_now = false;
        rs.awaiting_ack = true;
        send_one(static_cast<uint8_t>(rs.computed_crc >> 8));
        flush_answers();

        rs.break_cancel_run = cancel_after_data;
        send_data();
        flush_answers();

        // The data loop makes no DOS call, so DOS takes a break that came
        // during the data at this key test: it sends what ESC sends here.
        if (cancel_key_pressed()) {
            rs.resend_now = rs.send_stop = rs.send_failed = true;
            send_repeated(CAN, cancel_after_data);
            log_activity("Send Aborted from Keyboard!");
        }
        rs.break_cancel_run = cancel_at_cycle_end;
        if (!rs.resend_now) {
            wait_for_answer();
        }
        if (rs.retry_count > max_resends) {
            rs.send_stop = true;
            send_repeated(CAN, cancel_answer);
            log_error(" ** > 6 Retries of Block send!");
        }
        if (!rs.awaiting_ack && !rs.resend_now) {
            book_block();
        }
        if (cancel_key_pressed()) {
            rs.send_failed = true;
            send_repeated(CAN, cancel_at_cycle_end);
            log_activity("Send Aborted from Keyboard!");
        }
    }
    rs.break_cancel_run = 0;
    if (carrier_lost) {
        log_error(carrier_lost_text);
    }
}
