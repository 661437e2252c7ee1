// RunState: the one record of a run, shared by the front end and the transfer.
//
// It lives for the whole process. The command-line fields and the options are
// filled first, the file fields by the file test and the transfer file's
// opening, and from then on the transfer loops own the block, flag and
// statistics fields. Those belong to TransferState, the protocol's part of
// the record, on which RunState is built.
#pragma once

#include <stdint.h>

#include "platform/pc.h"
#include "protocol/transfer_state.h"

enum : uint16_t { argument_capacity = 41 };  // 40 characters and the terminator

// "2.18 05-JAN-92 ": the trailing blank separates it from what follows.
extern const char version_text[];

struct Options {
    bool direct_video;   // D: status window straight into video memory
    bool fifo_enabled;   // F: switch on the 16550 receive FIFO
    bool log_enabled;    // on unless L
    bool sound_enabled;  // S: beep at the end of the transfer
};

struct RunState : TransferState {
    // The command line.
    char mode_letter;  // 'S' or 'R', upper-cased
    char port_digit;   // '1'..'4'
    char file_name[argument_capacity];
    char option_text[argument_capacity];
    bool option_word_given;  // exactly three arguments followed the program name
    Options options;

    // Status window colours.
    uint8_t frame_fg;
    uint8_t frame_bg;
    uint8_t text_fg;
    uint8_t text_bg;
};

extern RunState run_state;

// Puts every field at its starting value: zero, except the activity log on,
// the frame yellow on red and no transfer file.
void run_state_reset();
