// The console of a start that shows no window: its standard handles, whether one is a
// terminal, the terminal's Ctrl+C, and a plain sleep.
#include "afxwin.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <iterator>
#include <thread>

#include <unistd.h>

namespace {
std::atomic<PHANDLER_ROUTINE> g_handler{nullptr};

DWORD EventOf(int signal) {
    switch (signal) {
    case SIGINT:
        return CTRL_C_EVENT;
    case SIGHUP:
        return CTRL_CLOSE_EVENT;
    default:
        return CTRL_SHUTDOWN_EVENT;
    }
}

void OnSignal(int signal) {
    PHANDLER_ROUTINE handler = g_handler.load();
    if (handler && handler(EventOf(signal)))
        return;
    // Unhandled: the signal's own end, so that the parent sees what ended it.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

const int kSignals[] = {SIGINT, SIGHUP, SIGTERM};
// What each signal did before the handler came, put back when it goes.
struct sigaction g_before[sizeof kSignals / sizeof kSignals[0]];
bool g_installed[sizeof kSignals / sizeof kSignals[0]];
} // namespace

HANDLE GetStdHandle(DWORD nStdHandle) {
    // The handle is the descriptor plus one, so that no handle is null.
    switch (nStdHandle) {
    case STD_INPUT_HANDLE:
        return reinterpret_cast<HANDLE>(intptr_t(STDIN_FILENO + 1));
    case STD_OUTPUT_HANDLE:
        return reinterpret_cast<HANDLE>(intptr_t(STDOUT_FILENO + 1));
    case STD_ERROR_HANDLE:
        return reinterpret_cast<HANDLE>(intptr_t(STDERR_FILENO + 1));
    default:
        return INVALID_HANDLE_VALUE;
    }
}

BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode) {
    intptr_t fd = reinterpret_cast<intptr_t>(hConsoleHandle) - 1;
    if (hConsoleHandle == INVALID_HANDLE_VALUE || fd < 0 || !isatty(int(fd)))
        return FALSE;
    if (lpMode)
        *lpMode = 0;
    return TRUE;
}

BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add) {
    if (!HandlerRoutine)
        return FALSE;
    if (!Add) {
        PHANDLER_ROUTINE expected = HandlerRoutine;
        if (!g_handler.compare_exchange_strong(expected, nullptr))
            return FALSE;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            if (g_installed[i]) {
                sigaction(kSignals[i], &g_before[i], nullptr);
                g_installed[i] = false;
            }
        return TRUE;
    }
    g_handler.store(HandlerRoutine);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        if (g_installed[i])
            continue;
        struct sigaction before = {};
        if (sigaction(kSignals[i], nullptr, &before) != 0)
            return FALSE;
        // A signal ignored by whoever started the program (SIGHUP under nohup) was meant
        // not to reach it: it stays ignored.
        if (before.sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = &OnSignal;
        sigemptyset(&action.sa_mask);
        // A read or wait that the signal interrupts goes on.
        action.sa_flags = SA_RESTART;
        if (sigaction(kSignals[i], &action, nullptr) != 0)
            return FALSE;
        g_before[i] = before;
        g_installed[i] = true;
    }
    return TRUE;
}

void Sleep(DWORD dwMilliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}
