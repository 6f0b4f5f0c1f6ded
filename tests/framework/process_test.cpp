// ExitProcess: the real end of the process, seen from a parent that re-runs this binary.
#include "afxtest.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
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

// A start that shows no window needs no display, hands the application every argument in
// order (flags without their dashes, values plain), answers --help itself, leaves other
// options to the application, looks for no other start and ends with the application's code.
TEST(Startup, WithoutAWindowNoDisplayAndTheApplicationsCode) {
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    struct Case {
        const char* name;
        QStringList args;
        int code;
        const char* out; // a part of standard output
    };
    const Case cases[] = {
        {"flags and values in order",
         {"--windowless", "--section", "3", "-x", "--fade=2", "a.umx"},
         7,
         "flag:windowless\nflag:section\nplain:3\nflag:x\nflag:fade=2\nplain:a.umx (last)\n"
         "file:/"},
        {"after -- every argument is plain",
         {"--windowless", "--", "--help"},
         7,
         "flag:windowless\nplain:--help (last)\n"},
        {"a dash alone is plain", {"--windowless", "-"}, 7, "plain:- (last)\n"},
        {"a core application, no other start", {"--windowless"}, 7, "gui:no\nprevious:no\n"},
        {"--help is the framework's", {"--windowless", "--help"}, 0, "Usage:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_SESSION_TYPE"})
            env.remove(QString::fromLatin1(name));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(TUNVANE_STARTUP_CHILD), c.args);
        ASSERT_TRUE(child.waitForFinished(20000));
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << "ended by a signal";
        EXPECT_EQ(child.exitCode(), c.code);
        QByteArray out = child.readAllStandardOutput();
        EXPECT_TRUE(out.contains(c.out)) << out.toStdString();
        EXPECT_TRUE(child.readAllStandardError().isEmpty());
    }
}

// With a session bus, a start without a window neither hands anything over nor takes the
// name that other starts look for.
TEST(Startup, WithoutAWindowNoOtherStartIsLookedFor) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral("dbus-run-session"),
                {QStringLiteral("--"), QStringLiteral(TUNVANE_STARTUP_CHILD),
                 QStringLiteral("--windowless"), QStringLiteral("a.umx")});
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitCode(), 7) << child.readAllStandardError().toStdString();
    QByteArray out = child.readAllStandardOutput();
    EXPECT_TRUE(out.contains("previous:no\nowned:no\n")) << out.toStdString();
}

// A display that is named but cannot be opened is never tried.
TEST(Startup, WithoutAWindowADeadDisplayIsNotTried) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":64999"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(TUNVANE_STARTUP_CHILD), {QStringLiteral("--windowless")});
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitCode(), 7);
    EXPECT_TRUE(child.readAllStandardError().isEmpty());
}

// A window's start still refuses an option it does not know, before any display.
TEST(Startup, AWindowsStartRefusesUnknownOptions) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(TUNVANE_STARTUP_CHILD), {QStringLiteral("--section")});
    ASSERT_TRUE(child.waitForFinished(20000));
    EXPECT_EQ(child.exitCode(), 2);
    EXPECT_TRUE(child.readAllStandardError().contains("unknown option '--section'"));
}

// What the file dialog child prints: NAME=VALUE lines.
QMap<QString, QString>
RunFileDialogChild(const std::vector<std::pair<const char*, const char*>>& set) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const auto& [name, value] : set)
        env.insert(QString::fromLatin1(name), QString::fromUtf8(value));
    QProcess child;
    child.setProcessEnvironment(env);
    child.start(QStringLiteral(TUNVANE_FILEDIALOG_CHILD), {});
    QMap<QString, QString> out;
    if (!child.waitForFinished(20000)) {
        child.kill();
        child.waitForFinished(5000);
        return out;
    }
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(child.exitCode(), 0) << child.readAllStandardError().toStdString();
    for (const QString& line : QString::fromUtf8(child.readAllStandardOutput()).split(u'\n')) {
        qsizetype eq = line.indexOf(u'=');
        if (eq > 0)
            out.insert(line.left(eq), line.mid(eq + 1));
    }
    return out;
}

// Qt's own texts on the file dialog follow the locale from the environment, with the
// translations Qt ships; no locale needs generating for it.
TEST(Startup, TheFileDialogSpeaksTheUsersLanguage) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> set;
        const char* open;
        const char* cancel;
        const char* size;
    };
    const Case cases[] = {
        {"no locale", {}, "&Open", "Cancel", "Size"},
        {"German", {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "de"}}, "&Öffnen", "Abbrechen", "Größe"},
        {"LC_ALL before LANG",
         {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", "fr_FR.UTF-8"}},
         "&Ouvrir",
         "Annuler",
         "Taille"},
        {"a language Qt has no texts for", {{"LANG", "xx_YY.UTF-8"}}, "&Open", "Cancel", "Size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QMap<QString, QString> seen = RunFileDialogChild(c.set);
        EXPECT_EQ(seen.value("open").toStdString(), c.open);
        EXPECT_EQ(seen.value("cancel").toStdString(), c.cancel);
        EXPECT_EQ(seen.value("size").toStdString(), c.size);
    }
}

// The folder a file was last chosen from, in the configuration folder of this test's own,
// is where the dialog opens at the next start.
TEST(Startup, TheFileDialogOpensInTheRememberedFolder) {
    QTemporaryDir music;
    ASSERT_TRUE(music.isValid());
    const QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    ASSERT_FALSE(config.isEmpty());
    const QString kept = config + QStringLiteral("/framework_filedialog_child/last-folder");
    ASSERT_TRUE(QDir().mkpath(QFileInfo(kept).absolutePath()));
    {
        QFile file(kept);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QFile::encodeName(music.path()));
    }
    EXPECT_EQ(RunFileDialogChild({}).value("folder"), QDir(music.path()).absolutePath());
    QFile::remove(kept);
    EXPECT_EQ(RunFileDialogChild({}).value("folder"), QDir::currentPath())
        << "without one, the working folder";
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
