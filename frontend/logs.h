// The activity log "ZEMLAN.LOG" and the error log "ZEMLAN.ERR".
//
// Each record is appended in one open-write-close, so it is complete on disk
// when the call returns and no log stays open during a transfer. A log that
// cannot be opened drops the record silently: logging never changes a run.
#pragma once

// The current local time as "Www Mmm DD HH:MM:SS YYYY\n".
const char* timestamp_now();
void log_error(const char* message);
// Only while the activity log is enabled; adds the file name and totals.
void log_activity(const char* message);
