// One CPU-bound process per core at normal priority, as a user's compile keeps a machine
// busy, for as long as the object lives.
#ifndef TUNVANE_BENCH_BUSY_H
#define TUNVANE_BENCH_BUSY_H

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace bench {

class BusyMachine {
public:
    BusyMachine() {
        const long cores = sysconf(_SC_NPROCESSORS_ONLN);
        for (long i = 0; i < (cores > 0 ? cores : 1); ++i) {
            pid_t pid = fork();
            if (pid == 0) {
                // A bench that dies takes its load with it.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                volatile unsigned long n = 0;
                for (;;)
                    n = n + 1;
            }
            if (pid > 0)
                m_pids.push_back(pid);
        }
    }
    ~BusyMachine() {
        for (pid_t pid : m_pids)
            kill(pid, SIGKILL);
        for (pid_t pid : m_pids)
            waitpid(pid, nullptr, 0);
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    std::vector<pid_t> m_pids;
};

} // namespace bench

#endif
