// The log records byte for byte: what a user or a script reads afterwards.
#include "frontend/logs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "frontend/run_state.h"
#include "platform/host/testing/harness.h"
#include "tests/frontend/scratch_dir.h"

namespace {

// Sunday 5 January 1992, 09:04:03.
constexpr int64_t sunday_morning = 694602243;

// Simulated clock and calendar for one test. The member order matters: current is built from
// machine, so machine must be constructed first and destroyed last.
struct LogMachine {
    vpc::Machine machine{vpc::MachineConfig{.simulated = true, .calendar_start = sunday_morning}};
    vpc::CurrentMachine current{machine};
};

// Puts known totals into the global run_state, which log_activity prints as the record's last
// line. The reset comes first, since it would otherwise wipe the values set here.
void report_txt_totals() {
    run_state_reset();
    std::strcpy(run_state.file_name, "REPORT.TXT");
    run_state.stats.bytes_total = 10240;
    run_state.stats.average_cps = 231;
}

}  // namespace

TEST(Logs, ActivityAndErrorRecordsByteForByte) {
    ScratchDir dir;
    LogMachine m;
    report_txt_totals();
    log_activity("LastBlock Processed!");
    log_error("Carrier NOT Detected!\n");

    EXPECT_EQ(ScratchDir::read("ZEMLAN.LOG"),
              "\r\nVersion: 2.18 05-JAN-92 on Sun Jan 05 09:04:03 1992\r\n"
              "LastBlock Processed!\r\n"
              "REPORT.TXT BYTES= 10240  CPSAve = 231\r\n");
    // A message with its own line feed leaves an empty fourth line.
    EXPECT_EQ(ScratchDir::read("ZEMLAN.ERR"),
              "\r\nVersion: 2.18 05-JAN-92 on Sun Jan 05 09:04:03 1992\r\n"
              "Carrier NOT Detected!\r\n\r\n");
}

// Seeds the log before the first call, so a log opened with truncation would lose the "older
// record" line and fail.
TEST(Logs, RecordsAppendAfterOlderOnes) {
    ScratchDir dir;
    ScratchDir::write("ZEMLAN.LOG", "older record\r\n");
    LogMachine m;
    report_txt_totals();
    log_activity(" ** RECV got EOT!");
    // 61 seconds carries 09:04:03 over the minute to 09:05:04, proving that the second record
    // takes its own time instead of reusing the first stamp.
    m.machine.advance(61 * vpc::one_second);
    log_activity(" ** LastBlock Processed by RECV!");
    EXPECT_EQ(ScratchDir::read("ZEMLAN.LOG"),
              "older record\r\n"
              "\r\nVersion: 2.18 05-JAN-92 on Sun Jan 05 09:04:03 1992\r\n"
              " ** RECV got EOT!\r\n"
              "REPORT.TXT BYTES= 10240  CPSAve = 231\r\n"
              "\r\nVersion: 2.18 05-JAN-92 on Sun Jan 05 09:05:04 1992\r\n"
              " ** LastBlock Processed by RECV!\r\n"
              "REPORT.TXT BYTES= 10240  CPSAve = 231\r\n");
}

TEST(Logs, OptionLWritesNoActivityLogButStillErrors) {
    ScratchDir dir;
    LogMachine m;
    report_txt_totals();
    // Has to follow report_txt_totals, which resets the whole run_state before filling it.
    run_state.options.log_enabled = false;
    log_activity("Send Aborted from Keyboard!");
    log_error(" ** No response from RECV!");
    EXPECT_FALSE(ScratchDir::exists("ZEMLAN.LOG"));
    EXPECT_TRUE(ScratchDir::exists("ZEMLAN.ERR"));
}

TEST(Logs, AReadOnlyLogIsSkippedQuietly) {
    // A directory in the log's place refuses the open even for root, who
    // would write through a read-only mode.
    ScratchDir dir;
    // The relative name lands in the scratch directory, so dir must already exist.
    mkdir("ZEMLAN.LOG", 0755);
    LogMachine m;
    report_txt_totals();
    log_activity("LastBlock Processed!");  // must not crash or stop
    // Still a directory: the failed open neither removed nor replaced what stood there.
    EXPECT_TRUE(std::filesystem::is_directory("ZEMLAN.LOG"));
    // A refused activity log must not stop later error records.
    log_error("Port Did NOT Initialize!\n");
    EXPECT_TRUE(ScratchDir::exists("ZEMLAN.ERR"));
}

TEST(Logs, TimestampForm) {
    // Covers zero-padded days, the epoch itself, the leap day of a century year divisible by 400,
    // and the last second of a year.
    const struct {
        int64_t calendar;
        const char* stamp;
    } cases[] = {
        {sunday_morning, "Sun Jan 05 09:04:03 1992\n"},
        {0, "Thu Jan 01 00:00:00 1970\n"},
        {951782400, "Tue Feb 29 00:00:00 2000\n"},
        {1798761599, "Thu Dec 31 23:59:59 2026\n"},
    };
    for (const auto& c : cases) {
        // A new machine for each case, because the calendar start is fixed at construction; both
        // objects go before the next case begins.
        vpc::Machine machine(vpc::MachineConfig{.simulated = true, .calendar_start = c.calendar});
        vpc::CurrentMachine current(machine);
        EXPECT_STREQ(timestamp_now(), c.stamp);
    }
}
