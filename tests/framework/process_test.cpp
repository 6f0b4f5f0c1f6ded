// ExitProcess: the real end of the process, seen from a parent that re-runs this binary.
#include "afxtest.h"

#include <QCoreApplication>
#include <QProcess>
#include <gtest/gtest.h>

namespace {

TEST(ExitProcess, EndsWithExactlyTheCodeAndNoStaticDestructor) {
    for (UINT code : {0u, 1u, 42u, 255u}) {
        SCOPED_TRACE(code);
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--afx-exit-child=%1").arg(code)});
        ASSERT_TRUE(child.waitForFinished(20000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(child.exitCode(), int(code));
        QByteArray out = child.readAllStandardOutput();
        EXPECT_EQ(out, "flushed") << "stdio flushed, and the witness never destroyed";
    }
}

TEST(ExitProcess, TheHookTakesTheCodeAndReturns) {
    std::vector<UINT> codes;
    afxtest::SetExitProcessHook([&](UINT code) { codes.push_back(code); });
    ExitProcess(3);
    ExitProcess(0);
    afxtest::SetExitProcessHook(nullptr);
    EXPECT_EQ(codes, (std::vector<UINT>{3, 0}));
}

} // namespace
