// What the zemlan process tells its user on standard error besides the
// program's own screen: how each COM port is wired when the program first
// uses it, and one last line on how the run ended (the file, its bytes and
// the average rate; or the reason and where the logs are). In a pipe or a
// file, plain progress lines (block, bytes, rate) follow the transfer.
//
// It reads the program's RunState and the log records the run appended; the
// virtual PC tells it what only the host knows (a break signal, a cancel
// key, a line that could not be opened).
#pragma once

#include <cstdint>
#include <string>

namespace vpc {

// What the virtual PC saw of the run's end.
struct RunEnd {
    int status = 0;
    std::string break_cause;   // "Ctrl-C", "SIGTERM", ...; empty when none
    bool cancel_key = false;   // the program read ESC or Ctrl-X
    std::string line_failure;  // "COM1 (tcp:...): cannot connect ..."
    int file_errno = 0;        // the reason of the last failed file open
    int write_errno = 0;       // the reason the received copy could not be written
    std::string last_printed;  // the program's last line on standard output
    // The modem inputs of each port in use at the end ("COM1 (...): CTS on, DSR on, DCD off").
    std::string port_inputs;
};

class RunReport {
public:
    // Notes the logs' sizes so that the records of this run can be told apart.
    RunReport();

    // The line for a port that is about to wait for its peer, and for one in use.
    static std::string waiting_line(int port, const std::string& target);
    static std::string wiring_line(int port, const std::string& target, uint32_t baud);
    // A progress line when the figures changed since the last one; else empty.
    std::string progress_line();
    std::string final_line(const RunEnd& end) const;
    // The text of the last record this run appended to `log_name`; empty for none.
    std::string record_of_this_run(const char* log_name) const;

private:
    long log_size_at_start_ = 0;
    long error_size_at_start_ = 0;
    std::string directory_;
    uint16_t shown_block_ = 0;
    int32_t shown_bytes_ = -1;
};

}  // namespace vpc
