#include "protocol/synchronise.h"

#include "platform/pc.h"
#include "protocol/front_end.h"
#include "protocol/wire.h"
#include "serial/byte_io.h"
#include "serial/keys.h"
#include "serial/port.h"

namespace {

enum : uint16_t {
    sender_try_ms = 1100,
    receiver_try_ms = 900,
    first_pause_ms = 100,
    enq_run = 2,
    cancel_run = 5,
    last_try = 60,  // tries are counted from 1; the 61st is the last
};

bool heard_waiting_pair;  // the pair that synchronised us was already in the ring

}  // namespace

bool partner_may_be_pausing() {
    return heard_waiting_pair;
}

bool synchronise() {
    heard_waiting_pair = false;
    if (!open_transfer_file()) {
        return false;  // nothing has been sent yet
    }

    con_clear_window();
    con_goto(3, 4);
    pc_printf("Syncronizing! <ESC> or <CTRL-X> to abort!");
    ring_reset();
    const uint16_t try_ms = transfer_state.sending ? sender_try_ms : receiver_try_ms;
    pc_wait_ms(first_pause_ms);

    transfer_state.break_cancel_run = cancel_run;
    int16_t sync_tries = 0;
    bool finished = false;
    bool synchronised = false;
    // What ended a failed handshake, for its log record.
    const char* ending = " ** No response to ENQ!";
    bool ending_is_error = true;
    while (!finished) {
        const bool pair_was_waiting = rx_ring.count > 0;
        send_repeated(ENQ, enq_run);
        ++sync_tries;
        uint8_t byte;
        recv_timed(byte, try_ms);
        if (byte == ENQ) {
            recv_timed(byte, try_ms);
            if (byte == ENQ) {
                send_repeated(ENQ, enq_run);
                synchronised = true;
                finished = true;
                con_goto(3, 4);
                pc_printf("Syncronized!  <ESC> or <CTRL-X> to abort at block end!");
                // Only the partner's leftover ENQ bytes go: a sender may
                // start its first frame the moment it hears our answer.
                ring_drop_leading(ENQ);
                heard_waiting_pair = pair_was_waiting;
            }
        } else if (byte == CAN) {
            recv_timed(byte, try_ms);
            if (byte == CAN) {
                finished = true;
                ending = " ** Other end sent CAN!";
                ending_is_error = false;
            }
        } else {
            // Silence or a stray byte: pause before the next try.
            pc_wait_ms(try_ms);
        }
        if (cancel_key_pressed()) {
            send_repeated(CAN, cancel_run);
            synchronised = false;
            finished = true;
            ending = transfer_state.sending ? "Send Aborted from Keyboard!"
                                            : "Receive Aborted from Keyboard!";
            ending_is_error = false;
        }
        if (!carrier_present()) {
            synchronised = false;
            finished = true;
            ending = carrier_lost_text;
            ending_is_error = true;
        }
        if (!synchronised && sync_tries > last_try) {
            finished = true;
        }
    }
    if (synchronised) {
        return true;  // the transfer loop takes the break's cancel run over
    }
    transfer_state.break_cancel_run = 0;
    drop_transfer_file();
    if (ending_is_error) {
        log_error(ending);
    } else {
        log_activity(ending);
    }
    return false;
}
