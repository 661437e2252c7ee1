// The program's file routines on the host.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/vpc/vpc_fixture.h"

namespace vpc_test {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class Files : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() /
              ("vpc_files_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        old_cwd = fs::current_path();
        fs::current_path(dir);  // the program's names are relative
    }
    void TearDown() override {
        fs::current_path(old_cwd);
        fs::remove_all(dir);
    }

    fs::path dir;
    fs::path old_cwd;
    vpc::Machine machine{vpc::MachineConfig{.simulated = true}};
    vpc::CurrentMachine current{machine};
};

TEST_F(Files, CreateNewRefusesAnExistingNameAndALink) {
    std::ofstream("OLD.DAT") << "keep";
    fs::create_symlink("TARGET.DAT", "LINK.DAT");  // dangling: creating would make TARGET
    uint8_t buffer[16];
    EXPECT_EQ(pc_file_create_new("OLD.DAT", buffer, sizeof buffer), pc_no_file);
    EXPECT_EQ(pc_file_create_new("LINK.DAT", buffer, sizeof buffer), pc_no_file);
    EXPECT_EQ(slurp("OLD.DAT"), "keep");
    EXPECT_FALSE(fs::exists("TARGET.DAT"));
}

TEST_F(Files, CreatedFileGoesOutInWholeBuffers) {
    uint8_t buffer[4];
    const PcFile file = pc_file_create_new("NEW.DAT", buffer, sizeof buffer);
    ASSERT_NE(file, pc_no_file);
    EXPECT_EQ(pc_file_write(file, "abc", 3), 3);
    EXPECT_EQ(fs::file_size("NEW.DAT"), 0u);  // still in the caller's buffer
    EXPECT_EQ(pc_file_length(file), 3);
    EXPECT_EQ(pc_file_write(file, "defg", 4), 4);
    EXPECT_EQ(slurp("NEW.DAT"), "abcd");  // one full buffer; "efg" waits
    EXPECT_EQ(pc_file_write(file, "h", 1), 1);
    EXPECT_EQ(slurp("NEW.DAT"), "abcdefgh");
    // Into an empty buffer, whole buffers' worth go on at once and the rest waits.
    EXPECT_EQ(pc_file_write(file, "ijklmnopq", 9), 9);
    EXPECT_EQ(slurp("NEW.DAT"), "abcdefghijklmnop");
    EXPECT_TRUE(pc_file_close(file));
    EXPECT_EQ(slurp("NEW.DAT"), "abcdefghijklmnopq");
    EXPECT_EQ(fs::status("NEW.DAT").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    const PcFile in = pc_file_open_read("NEW.DAT");
    char back[16] = {};
    EXPECT_EQ(pc_file_length(in), 17);
    EXPECT_EQ(pc_file_read(in, back, 8), 8);
    EXPECT_EQ(std::string(back, 8), "abcdefgh");
    EXPECT_EQ(pc_file_read(in, back, sizeof back), 9);  // short read: end of file
    EXPECT_EQ(std::string(back, 9), "ijklmnopq");
    EXPECT_EQ(pc_file_write(in, "x", 1), 0);  // not open for writing
    EXPECT_TRUE(pc_file_close(in));
    EXPECT_TRUE(pc_file_delete("NEW.DAT"));
    EXPECT_FALSE(pc_file_delete("NEW.DAT"));
    EXPECT_EQ(pc_file_open_read("NEW.DAT"), pc_no_file);
}

TEST_F(Files, AppendWritesDosLineEnds) {
    std::ofstream("ZEMLAN.LOG") << "old\r\n";
    const PcFile log = pc_file_open_append("ZEMLAN.LOG");
    pc_file_printf(log, "block %d\n", 7);
    EXPECT_TRUE(pc_file_close(log));
    EXPECT_EQ(slurp("ZEMLAN.LOG"), "old\r\nblock 7\r\n");
    const PcFile fresh = pc_file_open_append("NEW.LOG");
    ASSERT_NE(fresh, pc_no_file);
    pc_file_close(fresh);
    EXPECT_TRUE(fs::exists("NEW.LOG"));
}

TEST_F(Files, AppendOpensOnlyAPlainFile) {
    // A link named like the log must not carry its records into the file it
    // points at (here the received copy), nor a named pipe hang the run.
    std::ofstream("COPY.DAT") << "data";
    fs::create_symlink("COPY.DAT", "LINKED.LOG");
    ASSERT_EQ(mkfifo("PIPE.LOG", 0600), 0);
    for (const char* name : {"LINKED.LOG", "PIPE.LOG"}) {
        SCOPED_TRACE(name);
        const PcFile log = pc_file_open_append(name);
        EXPECT_EQ(log, pc_no_file);
        pc_file_printf(log, "record\n");
    }
    EXPECT_EQ(slurp("COPY.DAT"), "data");
}

TEST_F(Files, BadHandlesAreRefused) {
    char byte = 0;
    for (const PcFile bad : {PcFile{pc_no_file}, PcFile{0}, PcFile{4}, PcFile{21}, PcFile{999}}) {
        EXPECT_EQ(pc_file_read(bad, &byte, 1), 0);
        EXPECT_EQ(pc_file_write(bad, &byte, 1), 0);
        EXPECT_EQ(pc_file_length(bad), -1);
        EXPECT_FALSE(pc_file_close(bad));
        pc_file_printf(bad, "x");
    }
    const PcFile file = pc_file_open_append("A.LOG");
    EXPECT_TRUE(pc_file_close(file));
    EXPECT_FALSE(pc_file_close(file));  // already closed
}

TEST_F(Files, HandleTableFillsUp) {
    std::vector<PcFile> open;
    for (int i = 0; i < vpc::FileTable::capacity; ++i) {
        open.push_back(pc_file_open_append("MANY.LOG"));
        EXPECT_NE(open.back(), pc_no_file);
    }
    EXPECT_EQ(pc_file_open_append("MANY.LOG"), pc_no_file);
    for (const PcFile file : open) {
        pc_file_close(file);
    }
}

// A write-out the file system refuses: the file size limit, in a child so
// the limit stays there.
TEST_F(Files, FailedWriteOutIsAShortWriteAndAFailedClose) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit { 6, 6 };
        setrlimit(RLIMIT_FSIZE, &limit);
        uint8_t buffer[4];
        const PcFile file = pc_file_create_new("BIG.DAT", buffer, sizeof buffer);
        int code = 0;
        if (pc_file_write(file, "abcd", 4) != 4) {
            code |= 1;  // the first buffer fits under the limit
        }
        if (pc_file_write(file, "efgh", 4) >= 4) {
            code |= 2;  // two of these four bytes cannot go out
        }
        if (pc_file_write(file, "ij", 2) != 0) {
            code |= 4;  // after a failure nothing more is taken
        }
        if (pc_file_close(file)) {
            code |= 8;
        }
        if (vpc::CurrentMachine::get().files().write_error() != EFBIG) {
            code |= 16;  // the reason is kept for the run's last line
        }
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp("BIG.DAT"), "abcdef");
}

TEST_F(Files, ADiskWithLittleFreeIsSharedByEveryFileAndFreedByARemove) {
    machine.files().set_disk_free(10);
    uint8_t buffer[4];
    const PcFile copy = pc_file_create_new("COPY.DAT", buffer, sizeof buffer);
    EXPECT_EQ(pc_file_write(copy, "abcdefgh", 8), 8);
    const PcFile log = pc_file_open_append("LOG.TXT");
    pc_file_printf(log, "x\n");  // CR LF: the disk is full after the CR
    EXPECT_FALSE(pc_file_close(log));
    EXPECT_LT(pc_file_write(copy, "ijkl", 4), 4);
    EXPECT_FALSE(pc_file_close(copy));
    EXPECT_EQ(machine.files().write_error(), ENOSPC);
    EXPECT_EQ(slurp("LOG.TXT"), "x\r");

    // The copy's bytes come back when it goes.
    EXPECT_TRUE(pc_file_delete("COPY.DAT"));
    const PcFile again = pc_file_open_append("LOG.TXT");
    pc_file_printf(again, "rec\n");
    EXPECT_TRUE(pc_file_close(again));
    EXPECT_EQ(slurp("LOG.TXT"), "x\rrec\r\n");
}

}  // namespace
}  // namespace vpc_test
