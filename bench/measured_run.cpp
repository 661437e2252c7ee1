// Runs one command and writes what it alone cost: its user and system CPU
// seconds (from the kernel, to the microsecond) and its peak resident
// memory in KiB, on one line of OUT.
//
//   measured_run OUT LIMIT_SECONDS COMMAND [ARG]...
//
// Only the command's own process (and any it waits for) is counted: it is
// spawned straight from here, with no shell, time-out program or script
// interpreter in between whose start-up would be added to a short run's
// figure, and without a copy of this process's memory, which is small
// anyway. After LIMIT_SECONDS it is sent SIGTERM, and the status is 124, as
// timeout(1) gives; otherwise the status is the command's. A SIGTERM, SIGINT
// or SIGHUP sent here is passed on to it.
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>

extern char** environ;

namespace {

volatile sig_atomic_t timed_out = 0;
volatile sig_atomic_t passed_on = 0;  // a signal to hand to the command

void on_alarm(int) {
    timed_out = 1;
}

void on_stop_signal(int signal) {
    passed_on = signal;
}

void catch_signal(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);  // no SA_RESTART: wait4 returns EINTR
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fputs("usage: measured_run OUT LIMIT_SECONDS COMMAND [ARG]...\n", stderr);
        return 2;
    }
    const char* out_path = argv[1];
    const long limit = std::strtol(argv[2], nullptr, 10);
    catch_signal(SIGALRM, on_alarm);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        catch_signal(signal, on_stop_signal);
    }
    pid_t child = 0;
    if (const int failed = posix_spawnp(&child, argv[3], nullptr, nullptr, argv + 3, environ);
        failed != 0) {
        errno = failed;
        std::perror(argv[3]);
        return 127;
    }
    if (limit > 0) {
        alarm(static_cast<unsigned>(limit));
    }
    int status = 0;
    struct rusage usage {};
    bool sent_term = false;
    for (;;) {
        if (passed_on != 0) {
            kill(child, passed_on);
            passed_on = 0;
        }
        if (timed_out && !sent_term) {
            kill(child, SIGTERM);
            sent_term = true;
        }
        if (wait4(child, &status, 0, &usage) >= 0) {
            break;
        }
        if (errno != EINTR) {
            std::perror("wait4");
            return 125;
        }
    }
    if (FILE* out = std::fopen(out_path, "w"); out != nullptr) {
        std::fprintf(out, "%ld.%06ld %ld.%06ld %ld\n", static_cast<long>(usage.ru_utime.tv_sec),
                     static_cast<long>(usage.ru_utime.tv_usec),
                     static_cast<long>(usage.ru_stime.tv_sec),
                     static_cast<long>(usage.ru_stime.tv_usec), usage.ru_maxrss);
        std::fclose(out);
    } else {
        std::perror(out_path);
        return 125;
    }
    if (timed_out) {
        return 124;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
