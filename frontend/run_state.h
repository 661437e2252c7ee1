// RunState: the one record of a run, shared by the front end and the transfer.
//
// It lives for the whole process. The command-line fields and the options are
// filled first, the file fields by the file test and the transfer file's
// opening, and from then on the transfer loops own the block, flag and
// statistics fields.
#pragma once

#include <stdint.h>

#include "platform/pc.h"
#include "protocol/transfer_clock.h"
#include "protocol/wire.h"

enum : uint16_t { argument_capacity = 41 };  // 40 characters and the terminator

// "2.18 05-JAN-92 ": the trailing blank separates it from what follows.
extern const char version_text[];

struct Options {
    bool direct_video;   // D: status window straight into video memory
    bool fifo_enabled;   // F: switch on the 16550 receive FIFO
    bool log_enabled;    // on unless L
    bool sound_enabled;  // S: beep at the end of the transfer
};

struct RunState {
    // The command line.
    char mode_letter;  // 'S' or 'R', upper-cased
    char port_digit;   // '1'..'4'
    char file_name[argument_capacity];
    char option_text[argument_capacity];
    bool option_word_given;  // exactly three arguments followed the program name
    Options options;

    // The transfer file.
    bool sending;
    PcFile transfer_file;
    int32_t file_size;
    bool size_is_block_multiple;

    // Status window colours.
    uint8_t frame_fg;
    uint8_t frame_bg;
    uint8_t text_fg;
    uint8_t text_bg;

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

    TransferStats stats;
    TransferClock clock;
};

extern RunState run_state;

// Puts every field at its starting value: zero, except the activity log on,
// the frame yellow on red and no transfer file.
void run_state_reset();
