// The activity log "ZEMLAN.LOG" and the error log "ZEMLAN.ERR".
//
// Each record is appended in one open-write-close, so it is complete on disk
// when the call returns and no log stays open during a transfer. A log that
// cannot be opened drops the record silently: logging never changes a run.
#pragma once

#include "protocol/front_end.h"

// The current local time as "Www Mmm DD HH:MM:SS YYYY\n".
const char* timestamp_now();
// log_error and log_activity are declared with the rest of what the transfer
// asks of the front end.
