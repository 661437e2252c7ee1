// What the transfer asks of the program around it: the run's record, the
// status window, the logs and the transfer file.
//
// The protocol declares these and the front end defines them, the way
// platform/pc.h is declared for the program and defined by each platform:
// a seam closed at link time, with no calls through pointers, so the
// protocol's includes point down only.
#pragma once

#include <stdint.h>

#include "protocol/transfer_state.h"

// The transfer's part of the run's record.
extern TransferState transfer_state;

// The status window: the figures of the block in progress, a text in the
// message field, and the resend count there.
void status_update();
void status_message(const char* text);
void status_resend(uint8_t retry_count);

// The activity log (only while it is enabled; the record carries the file
// name and totals) and the error log.
void log_activity(const char* message);
void log_error(const char* message);

// Opens the transfer file, for reading when sending and created anew when
// receiving, and sets `sending`; false, with the reason shown, when it
// cannot be opened or created.
bool open_transfer_file();
// Closes it, if open; false when buffered data was lost.
bool close_transfer_file();
// Closes it and, when receiving, deletes what was written: no partial copy
// is ever left behind.
void drop_transfer_file();
