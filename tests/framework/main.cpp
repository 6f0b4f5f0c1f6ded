// Test entry point: one QApplication for every test, and the child mode in which the
// process-end tests re-run this binary.
#include "afxwin.h"

#include <QApplication>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
// Its destructor runs only if the process ends through the C library's exit processing.
struct ExitWitness {
    bool armed = false;
    ~ExitWitness() {
        if (armed)
            std::fputs("destroyed", stdout);
    }
};
ExitWitness g_witness;

const char kExitChild[] = "--afx-exit-child=";
} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], kExitChild, sizeof kExitChild - 1) == 0) {
            g_witness.armed = true;
            // Left in stdio's buffer (a pipe is fully buffered): ExitProcess must flush it.
            std::fputs("flushed", stdout);
            ExitProcess(UINT(std::strtoul(argv[i] + sizeof kExitChild - 1, nullptr, 10)));
            return 99; // not reached when ExitProcess works
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
