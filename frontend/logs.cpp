/*
 * Formats the local time and appends records to the two logs. Both kinds share begin_record, which
 * writes the common lines and hands back the open stream; the caller adds its own line, if it has
 * one, and closes it. Opening a log overwrites name_buffer and file_error, so a caller must not
 * count on either afterwards.
 */
#include "frontend/logs.h"

#include "frontend/file_routines.h"
#include "frontend/run_state.h"
#include "frontend/text.h"
#include "platform/pc.h"

namespace {

const char* const weekday_names[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const month_names[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shared by all calls of timestamp_now: the next call overwrites the text returned by the last.
char timestamp_text[32];

void put_two_digits(char* at, uint8_t value) {
    // The second remainder keeps the result to two digits: 7 gives 07 and 123 gives 23.
    at[0] = static_cast<char>('0' + value / 10 % 10);
    at[1] = static_cast<char>('0' + value % 10);
}

// Opens the log, writes the blank line, the version line and the message;
// the stream is left open for the caller to finish, or pc_no_file.
PcFile begin_record(const char* log_name, const char* message) {
    const char* stamp = timestamp_now();
    text_copy(name_buffer, log_name, name_buffer_size);
    PcFile log = pc_no_file;
    file_open_append(log);
    if (log != pc_no_file) {
        pc_file_printf(log, "\n");
        // No blank or newline is needed here, since version_text ends in a blank and the stamp in
        // a newline.
        pc_file_printf(log, "Version: %son %s", version_text, stamp);
        pc_file_printf(log, "%s\n", message);
    }
    return log;
}

}  // namespace

const char* timestamp_now() {
    PcDateTime now;
    pc_local_time(&now);
    char* t = timestamp_text;
    const char* weekday = weekday_names[now.weekday % 7];
    // Months count from 1: January gives 12 % 12 = 0, December 23 % 12 = 11. The remainder also
    // keeps an odd value inside the table.
    const char* month = month_names[(now.month + 11) % 12];
    for (int i = 0; i < 3; ++i) {
        t[i] = weekday[i];
        t[4 + i] = month[i];
    }
    t[3] = ' ';
    t[7] = ' ';
    put_two_digits(t + 8, now.day);
    t[10] = ' ';
    put_two_digits(t + 11, now.hour);
    t[13] = ':';
    put_two_digits(t + 14, now.minute);
    t[16] = ':';
    put_two_digits(t + 17, now.second);
    t[19] = ' ';
    // The year is at least four digits wide.
    char digits[6];
    int count = 0;
    // Digits come out lowest first, so 1992 is stored as 2, 9, 9, 1 and reversed below. A 16-bit
    // year has at most five digits, which fit.
    for (uint16_t year = now.year; year > 0 || count < 4; year /= 10) {
        digits[count++] = static_cast<char>('0' + year % 10);
    }
    int at = 20;
    while (count > 0) {
        t[at++] = digits[--count];
    }
    t[at++] = '\n';
    t[at] = '\0';
    return timestamp_text;
}

void log_error(const char* message) {
    PcFile log = begin_record("ZEMLAN.ERR", message);
    if (log != pc_no_file) {
        pc_file_close(log);
    }
}

void log_activity(const char* message) {
    if (!run_state.options.log_enabled) {
        return;
    }
    PcFile log = begin_record("ZEMLAN.LOG", message);
    if (log != pc_no_file) {
        pc_file_printf(log, "%s BYTES= %ld  CPSAve = %u\n", run_state.file_name,
                       static_cast<long>(run_state.stats.bytes_total),
                       static_cast<unsigned>(run_state.stats.average_cps));
        pc_file_close(log);
    }
}
