// ExitProcess: the real end of the process, seen from a parent that re-runs this binary.
#include "afxtest.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace {

// No display to be had, in each way a session can lack one: one line on standard error,
// exit code 1, and no abort (which would dump core).
TEST(Startup, WithoutADisplayOneLineAndExitCodeOne) {
    QTemporaryDir runtime; // no Wayland socket in it
    ASSERT_TRUE(runtime.isValid());
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set;
    };
    const Case cases[] = {
        {"neither variable", {}},
        {"an X display nobody serves", {{"DISPLAY", ":64999"}}},
        {"a Wayland socket that is not there",
         {{"QT_QPA_PLATFORM", "wayland"}, {"WAYLAND_DISPLAY", "tunvane-no-such-socket"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        for (const auto& [name, value] : c.set)
            env.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(TUNVANE_STARTUP_CHILD), {});
        ASSERT_TRUE(child.waitForFinished(20000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "ended by a signal";
        EXPECT_EQ(child.exitCode(), 1);
        QByteArray err = child.readAllStandardError();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.endsWith('\n')) << err.toStdString();
        EXPECT_TRUE(err.contains("display")) << err.toStdString();
        EXPECT_TRUE(child.readAllStandardOutput().isEmpty());
    }
}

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
