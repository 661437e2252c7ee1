// TransferState: the transfer's part of the run's one record.
//
// The front end's RunState is built on it, so the record stays one static
// object, while the protocol sees only what the transfer reads and writes:
// the transfer file, the block in flight, the loop flags and the figures.
#pragma once

#include <stdint.h>

#include "platform/pc.h"
#include "protocol/transfer_clock.h"
#include "protocol/wire.h"

struct TransferState {
    // The transfer file.
    bool sending;
    PcFile transfer_file;
    int32_t file_size;
    bool size_is_block_multiple;

    // The block in flight.
    uint8_t block_buffer[BLOCK_SIZE];
    uint16_t length_field;
    uint16_t computed_crc;

    // Loop state of the sender and the receiver.
    bool last_block;
    bool message_showing;
    bool send_stop;
    bool awaiting_ack;
    bool resend_now;
    uint8_t retry_count;
    uint16_t data_index;
    bool data_done;
    bool send_failed;
    bool send_complete;  // the last block was acknowledged (or an empty file's end sent)
    bool receiver_stop;
    bool receiver_cancelled;
    // CAN bytes a break (Ctrl-C, a termination signal) sends before the port
    // is restored: the run ESC would send at this point, so the far end
    // stops too; 0 outside the handshake and the transfer loops.
    uint8_t break_cancel_run;

    TransferStats stats;
    TransferClock clock;
};
