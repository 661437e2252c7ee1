// The zemlan process's last line on standard error.
#include "platform/host/run_report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "frontend/run_state.h"
#include "tests/frontend/scratch_dir.h"

namespace {

// A disk so full that not even the logs took a record: the run's last line
// names the failed write, not the program's last screen line.
TEST(RunReport, AFailedWriteWithNoRecordIsTheRunsLastWord) {
    ScratchDir dir;
    run_state_reset();
    std::strcpy(run_state.file_name, "COPY.BIN");
    run_state.mode_letter = 'R';
    run_state.port_digit = '1';
    const vpc::RunReport report;
    vpc::RunEnd end;
    end.status = 1;
    end.write_errno = ENOSPC;
    end.last_printed = "Syncronized!  <ESC> or <CTRL-X> to abort at block end!";
    const std::string line = report.final_line(end);
    EXPECT_EQ(line.rfind("zemlan: COPY.BIN not received: writing COPY.BIN failed (No space left on "
                         "device); logs in ",
                         0),
              0u)
        << line;
    run_state_reset();
}

}  // namespace
