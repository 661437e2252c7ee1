/*
 * Turns the state and logs a transfer leaves behind into lines for the user. The constructor has
 * to run before the program writes its logs: it notes their sizes, and just what lies beyond them
 * counts as this run's. Progress lines come from comparing the global run_state with the figures
 * last shown. final_line reports a success from run_state, or else picks one reason from the
 * RunEnd facts, the log records and the last printed line.
 */
#include "platform/host/run_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "frontend/run_state.h"

namespace vpc {

namespace {

constexpr const char* activity_log = "ZEMLAN.LOG";
constexpr const char* error_log = "ZEMLAN.ERR";

// A log that does not exist counts as 0 bytes, so one created during the run is read from its
// beginning.
long file_size(const char* name) {
    struct stat info;
    return stat(name, &info) == 0 ? static_cast<long>(info.st_size) : 0;
}

// The log written to last, when both were.
bool written_after(const char* name, const char* other) {
    // When either file cannot be examined, or both times are equal, the answer is false, and
    // final_line then prefers the error log's record.
    struct stat one;
    struct stat two;
    if (stat(name, &one) != 0 || stat(other, &two) != 0) {
        return false;
    }
    return one.st_mtim.tv_sec > two.st_mtim.tv_sec ||
           (one.st_mtim.tv_sec == two.st_mtim.tv_sec && one.st_mtim.tv_nsec > two.st_mtim.tv_nsec);
}

std::string trimmed(std::string text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    // Blank text has to leave here: substr below would throw when given npos as its start.
    if (first == std::string::npos) {
        return {};
    }
    // The tail goes first because erasing there leaves `first` pointing at the same character.
    text.erase(text.find_last_not_of(" \t\r\n") + 1);
    return text.substr(first);
}

// The run got past the handshake: the transfer loops have ended it.
bool transfer_ran() {
    // A stopped or failed transfer counts as well as a complete one, so true does not mean
    // success. That is why final_line also asks for exit status 0.
    const RunState& rs = run_state;
    if (rs.sending) {
        return rs.send_stop || rs.send_failed || rs.send_complete;
    }
    return rs.receiver_stop || rs.receiver_cancelled || rs.last_block;
}

}  // namespace

RunReport::RunReport()
    : log_size_at_start_(file_size(activity_log)), error_size_at_start_(file_size(error_log)) {
    // "." stands in when the path cannot be had or does not fit the buffer.
    char here[4096];
    directory_ = getcwd(here, sizeof here) != nullptr ? here : ".";
}

std::string RunReport::waiting_line(int port, const std::string& target) {
    // Ports count from 0 in the code and from 1 in the text: port 0 is shown as COM1.
    return "zemlan: COM" + std::to_string(port + 1) + " (" + target +
           ") waits for its peer; ESC, Ctrl-X or Ctrl-C gives up\n";
}

std::string RunReport::wiring_line(int port, const std::string& target, uint32_t baud) {
    return "zemlan: COM" + std::to_string(port + 1) + " is wired to " + target + ", UART at " +
           std::to_string(baud) + " bit/s\n";
}

std::string RunReport::progress_line() {
    const TransferStats& stats = run_state.stats;
    // shown_bytes_ starts at -1, which keeps progress silent until the first bytes have moved.
    // Once a line has been given, a total that falls back to 0 is a change and is shown.
    if (stats.bytes_total <= 0 && shown_bytes_ < 0) {
        return {};
    }
    // A change in the rates alone gives no line.
    if (stats.block_number == shown_block_ && stats.bytes_total == shown_bytes_) {
        return {};
    }
    shown_block_ = stats.block_number;
    shown_bytes_ = stats.bytes_total;
    std::ostringstream line;
    line << "block " << stats.block_number << ", " << stats.bytes_total << " bytes, "
         << stats.last_cps << " chars/s (average " << stats.average_cps << ")\n";
    return line.str();
}

std::string RunReport::record_of_this_run(const char* log_name) const {
    // Any name other than the activity log's is measured against the error log's starting size, so
    // pass one of these two names.
    const long start =
        std::strcmp(log_name, activity_log) == 0 ? log_size_at_start_ : error_size_at_start_;
    std::ifstream in(log_name, std::ios::binary);
    // A log that has not grown, or has become shorter, yields no record.
    if (!in || file_size(log_name) <= start) {
        return {};
    }
    in.seekg(start);
    std::string line;
    std::string record;
    bool after_version = false;
    while (std::getline(in, line)) {
        // A record's text is the line after one that starts with "Version:". Later records
        // overwrite earlier ones: if such lines are followed by "A" and then by "B", the result is
        // "B".
        if (line.rfind("Version:", 0) == 0) {
            after_version = true;
        } else if (after_version) {
            record = trimmed(line);
            after_version = false;
        }
    }
    return record;
}

std::string RunReport::final_line(const RunEnd& end) const {
    const RunState& rs = run_state;
    const std::string file = rs.file_name;
    if (end.status == 0 && transfer_ran()) {
        std::ostringstream line;
        line << "zemlan: " << (rs.sending ? "sent " : "received ") << file << " ("
             << rs.stats.bytes_total << " bytes, " << rs.stats.average_cps << " chars/s average)\n";
        return line.str();
    }
    std::string reason;
    const std::string error_record = record_of_this_run(error_log);
    const std::string activity_record = record_of_this_run(activity_log);
    // The first match wins, and what the host saw itself comes before what has to be read out of
    // logs and messages. A run stopped by Ctrl-C that also logged an error is therefore reported
    // as stopped by Ctrl-C.
    if (!end.break_cause.empty()) {
        reason = "stopped by " + end.break_cause;
    } else if (!end.line_failure.empty()) {
        reason = end.line_failure;
    } else if (!error_record.empty() || !activity_record.empty()) {
        // The record written last says how the run ended.
        reason = error_record.empty() ||
                         (!activity_record.empty() && written_after(activity_log, error_log))
                     ? activity_record
                     : error_record;
    } else if (end.cancel_key) {
        reason = "cancelled from the keyboard";
    } else if ((rs.mode_letter != 'S' && rs.mode_letter != 'R') || rs.port_digit < '1' ||
               rs.port_digit > '4' ||
               end.last_printed.find("[Drv][Dir]<filename.typ>") != std::string::npos) {
        // The usage text came last: a word longer than 40 characters.
        reason = "the command line is not one zemlan takes (see the usage above, or zemlan --help)";
    } else if (end.write_errno != 0) {
        // The disk could not take even the logs' records.
        reason = "writing " + file + " failed (" + std::strerror(end.write_errno) + ")";
    } else if (end.last_printed.find("Syncronizing!") != std::string::npos &&
               end.last_printed.find("Syncronized!") == std::string::npos) {
        // The handshake was announced but not reported done in the same last line. The search
        // strings must keep the program's own spelling, or this case is no longer recognised.
        reason = "the far end did not complete the handshake (no answer, a cancel, or no carrier)";
    } else {
        // Nothing more specific is known, so the program's last words serve as the reason. They
        // may be blank, which the exit status below makes up for.
        reason = trimmed(end.last_printed);
    }
    // A file that could not be opened or made: the system says why.
    if (end.file_errno != 0 && (reason.find("cannot be") != std::string::npos ||
                                reason.find("NOT found") != std::string::npos)) {
        reason += std::string(" (") + std::strerror(end.file_errno) + ")";
    }
    if (reason.empty()) {
        reason = "ended with exit status " + std::to_string(end.status);
    }
    // The port's set-up failed: say what the UART saw of the line.
    if (!end.port_inputs.empty() && (reason.find("Carrier NOT Detected") != std::string::npos ||
                                     reason.find("Port Did NOT Initialize") != std::string::npos)) {
        reason += " (" + end.port_inputs + ")";
    }
    std::string subject = file.empty() ? std::string("nothing") : file;
    const char* verb = rs.mode_letter == 'R' ? " not received: " : " not sent: ";
    if (file.empty()) {
        verb = " moved: ";
    }
    // Without a file name, and with exit status 3 as the reason, the line begins "zemlan: nothing
    // moved: ended with exit status 3; logs in".
    return "zemlan: " + subject + verb + reason + "; logs in " + directory_ + " (" + activity_log +
           ", " + error_log + ")\n";
}

}  // namespace vpc
