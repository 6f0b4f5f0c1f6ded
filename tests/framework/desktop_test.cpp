// The desktop's side of the framework: the command line, file URIs and dropped lists, the
// drop object, button clicks sent by the program, and what the media controls read from
// the main window's controls.
#include "afximpl.h"
#include "testdialog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {
using afximpl::Arguments;

// One row for both command line tables. The file is compared only in the first table, and there
// only when the action is Run; an empty error means that no message may be given at all.
struct ArgumentsRow {
    const char* name;
    std::vector<std::string> args;
    Arguments::Action action;
    std::string file;
    std::string error; // a part of the message
};

TEST(CommandLine, ArgumentsTable) {
    const ArgumentsRow rows[] = {
        {"nothing", {}, Arguments::Run, "", ""},
        {"a path", {"music.umx"}, Arguments::Run, "music.umx", ""},
        {"the first of several files", {"a.umx", "b.umx"}, Arguments::Run, "a.umx", ""},
        {"help", {"--help"}, Arguments::Help, "", ""},
        {"short help", {"-h"}, Arguments::Help, "", ""},
        {"help after a file", {"a.umx", "--help"}, Arguments::Help, "", ""},
        {"version", {"--version"}, Arguments::Version, "", ""},
        {"unknown long option", {"--loud"}, Arguments::Usage, "", "unknown option '--loud'"},
        {"unknown short option", {"-x", "a.umx"}, Arguments::Usage, "", "'-x'"},
        {"Qt's own options are not the program's",
         {"-platform", "xcb"},
         Arguments::Usage,
         "",
         "'-platform'"},
        {"a dash alone is a name", {"-"}, Arguments::Run, "-", ""},
        {"after -- a dashed name is a file", {"--", "--help"}, Arguments::Run, "--help", ""},
        {"an empty name", {""}, Arguments::Usage, "", "empty"},
        {"a file URI", {"file:///music/My%20Song.umx"}, Arguments::Run, "/music/My Song.umx", ""},
        {"a file URI with localhost", {"file://localhost/m.umx"}, Arguments::Run, "/m.umx", ""},
        {"a URI of another host",
         {"file://server/m.umx"},
         Arguments::Usage,
         "",
         "not a local file"},
        {"a name with a colon is a path", {"http:x.umx"}, Arguments::Run, "http:x.umx", ""},
        // What is echoed never reaches a terminal raw: escapes, C1 controls, broken UTF-8.
        {"an option with an escape", {"-\x1b[2J"}, Arguments::Usage, "", "'-?[2J'"},
        {"a URI with controls",
         {"file://h\x07\xc2\x9b\xff/caf\xc3\xa9"},
         Arguments::Usage,
         "",
         "file://h?\?\?/caf\xc3\xa9"},
    };
    for (const ArgumentsRow& row : rows) {
        SCOPED_TRACE(row.name);
        Arguments parsed = afximpl::ParseArguments(row.args);
        EXPECT_EQ(parsed.action, row.action);
        if (row.action == Arguments::Run) {
            EXPECT_EQ(parsed.file, row.file);
        }
        if (row.error.empty()) {
            EXPECT_EQ(parsed.error, "");
        } else {
            EXPECT_NE(parsed.error.find(row.error), std::string::npos) << parsed.error;
        }
    }
}

// A start without a window leaves options and files to the application: only --help and
// --version are the framework's.
TEST(CommandLine, WithoutAWindowOnlyHelpAndVersion) {
    // An empty name and a URI of another host are usage errors in the table above but must pass
    // here. Only the action and the absence of an error are checked, so the file column stays
    // empty even where a file is given.
    const ArgumentsRow rows[] = {
        {"export options", {"--export", "--section", "3", "a.umx"}, Arguments::Run, "", ""},
        {"an empty name", {"--sections", ""}, Arguments::Run, "", ""},
        {"a URI of another host", {"--sections", "file://server/m"}, Arguments::Run, "", ""},
        {"help", {"--export", "--help"}, Arguments::Help, "", ""},
        {"version", {"--sections", "--version"}, Arguments::Version, "", ""},
    };
    for (const ArgumentsRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The second argument selects the start without a window; the table above leaves it out.
        Arguments parsed = afximpl::ParseArguments(row.args, true);
        EXPECT_EQ(parsed.action, row.action);
        EXPECT_EQ(parsed.error, "");
    }
}

// One object is fed several parameters in turn, because the result depends on what came before:
// the first file sets the command and the name, and later calls must leave both alone.
TEST(CommandLine, FileNamesBecomeAbsoluteAndKeepTheirBytes) {
    CCommandLineInfo info;
    EXPECT_EQ(info.m_nShellCommand, CCommandLineInfo::FileNew);
    // The byte E9 alone is not valid UTF-8, so a detour through a Unicode string would damage it.
    // "sub/.." must fold away, leaving the current directory followed by the bare name.
    info.ParseParam("sub/../caf\xe9.umx", FALSE, TRUE);
    EXPECT_EQ(info.m_nShellCommand, CCommandLineInfo::FileOpen);
    std::string expected = std::filesystem::current_path().string() + "/caf\xe9.umx";
    EXPECT_EQ(info.m_strFileName.Str(), expected);
    // Only the first file counts; flags name no file.
    info.ParseParam("other.umx", FALSE, TRUE);
    // The second argument marks a flag, so "verbose" is not taken for a file name.
    info.ParseParam("verbose", TRUE, TRUE);
    EXPECT_EQ(info.m_strFileName.Str(), expected);

    CCommandLineInfo uri;
    // The URI is decoded first and its path is already absolute, so the current directory is not
    // put before it.
    uri.ParseParam("file:///music/My%20Song.umx", FALSE, TRUE);
    EXPECT_EQ(uri.m_strFileName.Str(), "/music/My Song.umx");
    // Names no file: a start without a window says so itself.
    CCommandLineInfo other;
    // Neither a foreign URI nor an empty name may switch the command to FileOpen; the object stays
    // as it was constructed.
    other.ParseParam("file://server/m.umx", FALSE, FALSE);
    other.ParseParam("", FALSE, TRUE);
    EXPECT_EQ(other.m_nShellCommand, CCommandLineInfo::FileNew);
    EXPECT_TRUE(other.m_strFileName.IsEmpty());
}

struct UriRow {
    const char* name;
    const char* uri;
    // No value means the URI is refused, which keeps a refusal distinct from any path, even an
    // empty one.
    std::optional<std::string> path;
};

TEST(FileUri, LocalPathsTable) {
    const UriRow rows[] = {
        {"plain", "file:///a/b.umx", "/a/b.umx"},
        {"scheme in capitals", "FILE:///a", "/a"},
        {"no authority", "file:/a/b", "/a/b"},
        {"localhost", "file://LocalHost/a", "/a"},
        {"escapes of any byte", "file:///caf%E9%20%25.umx", "/caf\xe9 %.umx"},
        {"UTF-8 escapes", "file:///caf%C3%A9", "/caf\xc3\xa9"},
        {"query and fragment are no part", "file:///a%23b?x#y", "/a#b"},
        {"another host", "file://example.com/a", std::nullopt},
        {"a host that starts like localhost", "file://localhostx/a", std::nullopt},
        {"no path", "file://localhost", std::nullopt},
        {"relative", "file:a.umx", std::nullopt},
        {"broken escape", "file:///a%zz", std::nullopt},
        {"escape cut short", "file:///a%4", std::nullopt},
        {"escaped NUL", "file:///a%00b", std::nullopt},
        {"another scheme", "http:///a", std::nullopt},
    };
    for (const UriRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(afximpl::LocalPathFromUri(row.uri), row.path);
    }
}

TEST(FileUri, EveryPathSurvivesTheRoundTrip) {
    // The name with "%41" shows why a percent sign must itself be escaped: left as it is, it would
    // come back as "A". The others bring in lone high bytes, control bytes, UTF-8 and characters
    // with a meaning in URIs.
    const std::string paths[] = {"/plain/name.umx", "/caf\xe9.umx", "/a b/%41#?&;=+",
                                 "/\x01\x7f\xff", "/\xc3\xa9t\xc3\xa9"};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        std::string uri = afximpl::FileUriFromPath(path);
        // Beyond letters and digits only - . _ ~ / : and % may appear, so characters such as & ; =
        // + have to be escaped too, although the round trip alone would not show it.
        EXPECT_EQ(uri.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789-._~/:%"),
                  std::string::npos)
            << uri;
        EXPECT_EQ(afximpl::LocalPathFromUri(uri), path);
    }
}

TEST(FileUri, UriListsGiveTheirLocalFilesInOrder) {
    const std::string list = "# a comment\r\n"
                             "file:///first.umx\r\n"
                             "http://example.com/remote.umx\r\n"
                             "\r\n"
                             "file:///caf%E9.umx\n"
                             "file://localhost/last.umx";
    EXPECT_EQ(afximpl::LocalFilesFromUriList(list),
              (std::vector<std::string>{"/first.umx", "/caf\xe9.umx", "/last.umx"}));
    EXPECT_TRUE(afximpl::LocalFilesFromUriList("").empty());
    EXPECT_TRUE(afximpl::LocalFilesFromUriList("http://a/b\r\n").empty());
    // A drop reads no further than the file it opens.
    EXPECT_EQ(afximpl::LocalFilesFromUriList(list, 1), (std::vector<std::string>{"/first.umx"}));
}

TEST(Drop, DragQueryFileCountsCopiesAndTruncates) {
    // The handle is simply the address of this local object, so the object must outlive the
    // queries made through it.
    AfxDrop drop{{"/a.umx", "/caf\xe9.umx"}};
    HDROP h = &drop;
    // The index 0xFFFFFFFF asks for the number of files instead of a name.
    EXPECT_EQ(DragQueryFile(h, 0xFFFFFFFFu, nullptr, 0), 2u);
    // Without a buffer the call returns the length needed, not counting the terminator: "/caf",
    // the byte E9 being the accented letter, and ".umx" make 9, so a caller needs room for 10.
    EXPECT_EQ(DragQueryFile(h, 1, nullptr, 0), 9u);
    char buffer[16];
    EXPECT_EQ(DragQueryFile(h, 1, buffer, sizeof buffer), 9u);
    EXPECT_STREQ(buffer, "/caf\xe9.umx");
    // Too small a buffer holds what fits and the terminator.
    EXPECT_EQ(DragQueryFile(h, 0, buffer, 3), 2u);
    EXPECT_STREQ(buffer, "/a");
    // Two files have the indexes 0 and 1, so 2 is just past the end and yields 0.
    EXPECT_EQ(DragQueryFile(h, 2, buffer, sizeof buffer), 0u);
    DragFinish(h);
    // After DragFinish the handle counts no files, and a null handle answers the same way.
    EXPECT_EQ(DragQueryFile(h, 0xFFFFFFFFu, nullptr, 0), 0u);
    EXPECT_EQ(DragQueryFile(nullptr, 0xFFFFFFFFu, nullptr, 0), 0u);
}

// The disabled Off and Three are clicked between and before the others, so the recorded list shows
// both that they stay silent and that the enabled ones report in order.
TEST(MediaControls, BmClickClicksOnlyEnabledButtons) {
    CTestDlg dlg;
    afxtest::RunModal(dlg, [&] {
        dlg.GetDlgItem(IDC_OFF)->SendMessage(BM_CLICK);
        dlg.GetDlgItem(IDC_THREE)->SendMessage(BM_CLICK);
        dlg.GetDlgItem(IDC_GO)->SendMessage(BM_CLICK);
        dlg.GetDlgItem(IDC_TWO)->SendMessage(BM_CLICK);
        EXPECT_EQ(dlg.clicks, (std::vector<int>{IDC_GO, IDC_TWO}));
        // A click sent by the program must also check the radio button, not just notify the
        // dialog.
        EXPECT_EQ(dlg.GetDlgItem(IDC_TWO)->SendMessage(BM_GETCHECK), BST_CHECKED);
    });
}

// The test dialog's Go, Next and Off stand for play, pause and stop; its radio buttons
// One, Two and Three (disabled) for the tracks.
TEST(MediaControls, StateFollowsTheNamedControls) {
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    afxtest::RunModal(dlg, [&] {
        EXPECT_FALSE(afximpl::ReadMediaState().canPlay) << "nothing is named yet";
        const int tracks[] = {IDC_ONE, IDC_TWO, IDC_THREE};
        const AFX_MEDIA_CONTROLS controls = {IDC_GO, IDC_NEXT,   IDC_OFF,     tracks,
                                             3,      IDC_PREFIX, IDC_NOPREFIX};
        dlg.SetMediaControls(&controls);
        auto click = [&](int id) {
            dlg.GetDlgItem(id)->EnableWindow(TRUE);
            dlg.GetDlgItem(id)->SendMessage(BM_CLICK);
        };
        auto enable = [&](int id, BOOL on) { dlg.GetDlgItem(id)->EnableWindow(on); };
        using S = afximpl::MediaState;

        S state = afximpl::ReadMediaState();
        EXPECT_TRUE(state.canPlay);
        EXPECT_TRUE(state.canPause);
        EXPECT_FALSE(state.canStop);
        EXPECT_EQ(state.status, S::Playing) << "pause may be used: something plays";
        EXPECT_FALSE(state.hasFile) << "the template's text is not a file";

        // Play and stop leave the same controls on; the last one clicked tells them apart.
        click(IDC_NEXT);
        enable(IDC_NEXT, FALSE);
        EXPECT_EQ(afximpl::ReadMediaState().status, S::Paused);
        click(IDC_OFF);
        enable(IDC_OFF, FALSE);
        EXPECT_EQ(afximpl::ReadMediaState().status, S::Stopped);
        enable(IDC_GO, FALSE);
        EXPECT_EQ(afximpl::ReadMediaState().status, S::Stopped) << "nothing may be used";
        click(IDC_GO);
        enable(IDC_GO, FALSE);
        enable(IDC_NEXT, TRUE);
        EXPECT_EQ(afximpl::ReadMediaState().status, S::Playing);

        // Next and previous step to the neighbours that are enabled; with none checked (the
        // music plays on after an open that did not take) they enter the list at its ends.
        const int ids[] = {IDC_ONE, IDC_TWO, IDC_THREE};
        struct TrackRow {
            int checked; // 0: none
            int off;     // the one track disabled, 0: none
            bool next, previous;
        } trackRows[] = {{0, 0, true, true},
                         {0, IDC_ONE, false, true},
                         {0, IDC_THREE, true, false},
                         {IDC_ONE, 0, true, false},
                         {IDC_TWO, IDC_THREE, false, true},
                         {IDC_TWO, IDC_ONE, true, false},
                         {IDC_THREE, 0, false, true}};
        for (const TrackRow& row : trackRows) {
            for (int id : ids) {
                enable(id, id != row.off);
                dlg.GetDlgItem(id)->SendMessage(BM_SETCHECK,
                                                id == row.checked ? BST_CHECKED : BST_UNCHECKED);
            }
            state = afximpl::ReadMediaState();
            EXPECT_EQ(state.canNext, row.next) << row.checked << " checked, " << row.off << " off";
            EXPECT_EQ(state.canPrevious, row.previous)
                << row.checked << " checked, " << row.off << " off";
        }

        // The texts as the program set them: the file byte for byte.
        dlg.GetDlgItem(IDC_NOPREFIX)->SetWindowText("/music/caf\xe9.umx");
        dlg.GetDlgItem(IDC_PREFIX)->SetWindowText("Song & Dance");
        state = afximpl::ReadMediaState();
        EXPECT_TRUE(state.hasFile);
        EXPECT_EQ(state.file, "/music/caf\xe9.umx");
        EXPECT_EQ(state.title.toStdString(), "Song & Dance");
        // A music without a name: the file's name stands for it, without its extension.
        dlg.GetDlgItem(IDC_PREFIX)->SetWindowText("");
        EXPECT_EQ(afximpl::ReadMediaState().title.toStdString(), "caf\xef\xbf\xbd");
        dlg.GetDlgItem(IDC_NOPREFIX)->SetWindowText("/music/no.name.umx");
        EXPECT_EQ(afximpl::ReadMediaState().title.toStdString(), "no.name");
        dlg.GetDlgItem(IDC_NOPREFIX)->SetWindowText("/music/caf\xe9.umx");
        state = afximpl::ReadMediaState();
        int serial = state.fileSerial;
        dlg.GetDlgItem(IDC_NOPREFIX)->SetWindowText("/music/caf\xe9.umx");
        EXPECT_NE(afximpl::ReadMediaState().fileSerial, serial) << "opened again: a new track";

        dlg.SetMediaControls(nullptr);
        EXPECT_FALSE(afximpl::ReadMediaState().canPlay);
    });
    AfxGetApp()->m_pMainWnd = nullptr;
}

// What the window tells of its music decides play, pause and the status, whichever buttons
// are on; only a change of something the desktop shows asks for an announcement: not a
// label it does not show (the readout's ten texts a second), not a control set to the state
// it has, not the same media state again.
TEST(MediaControls, StateFromTheWindowAndOnlyChangesAnnounced) {
    CTestDlg dlg;
    AfxGetApp()->m_pMainWnd = &dlg;
    afxtest::RunModal(dlg, [&] {
        const int tracks[] = {IDC_ONE, IDC_TWO, IDC_THREE};
        const AFX_MEDIA_CONTROLS controls = {IDC_GO, IDC_NEXT, IDC_OFF, tracks, 3, IDC_PREFIX, 0};
        dlg.SetMediaControls(&controls);
        using S = afximpl::MediaState;
        struct Row {
            int status;
            bool can;
            S::Status shown;
        } rows[] = {{AFX_MEDIA_NONE, false, S::Stopped},
                    {AFX_MEDIA_STOPPED, true, S::Stopped},
                    {AFX_MEDIA_PLAYING, true, S::Playing},
                    {AFX_MEDIA_PAUSED, true, S::Paused}};
        // Buttons that say otherwise: only Off is on.
        dlg.GetDlgItem(IDC_GO)->EnableWindow(FALSE);
        dlg.GetDlgItem(IDC_NEXT)->EnableWindow(FALSE);
        for (const Row& row : rows) {
            AFX_MEDIA_STATE media = {row.status, 0.5, 90000000, FALSE};
            dlg.SetMediaState(&media);
            S state = afximpl::ReadMediaState();
            EXPECT_EQ(state.canPlay, row.can) << row.status;
            EXPECT_EQ(state.canPause, row.can) << row.status;
            EXPECT_EQ(state.status, row.shown) << row.status;
            EXPECT_EQ(state.volume, 0.5);
            EXPECT_EQ(state.length, row.can ? 90000000 : -1) << "no music, no length";
        }

        afxtest::ResetCounters();
        AFX_MEDIA_STATE same = {AFX_MEDIA_PAUSED, 0.5, 90000000, FALSE};
        dlg.SetMediaState(&same);
        for (int i = 0; i < 10; ++i)
            dlg.GetDlgItem(IDC_NOPREFIX)->SetWindowText("Position: 1, Row: 2, Order: 3");
        dlg.GetDlgItem(IDC_GO)->EnableWindow(FALSE);
        dlg.GetDlgItem(IDC_CHECK)->EnableWindow(FALSE);
        dlg.CheckRadioButton(IDC_ONE, IDC_THREE, IDC_ONE);
        int afterFirstCheck = afxtest::MediaChangeCount();
        EXPECT_EQ(afterFirstCheck, 1) << "only checking One changed what is shown";
        dlg.CheckRadioButton(IDC_ONE, IDC_THREE, IDC_ONE);
        EXPECT_EQ(afxtest::MediaChangeCount(), afterFirstCheck);

        // Each of these changes something shown.
        dlg.GetDlgItem(IDC_PREFIX)->SetWindowText("Title");
        dlg.GetDlgItem(IDC_GO)->EnableWindow(TRUE);
        AFX_MEDIA_STATE louder = {AFX_MEDIA_PAUSED, 1.0, 90000000, FALSE};
        dlg.SetMediaState(&louder);
        dlg.GetDlgItem(IDC_TWO)->SendMessage(BM_CLICK);
        // A jump is told even when all else stays: the same state, the position moved.
        AFX_MEDIA_STATE jumped = {AFX_MEDIA_PAUSED, 1.0, 90000000, TRUE};
        dlg.SetMediaState(&jumped);
        EXPECT_EQ(afxtest::MediaChangeCount(), afterFirstCheck + 5);
        dlg.SetMediaState(&louder);
        EXPECT_EQ(afxtest::MediaChangeCount(), afterFirstCheck + 5) << "the jump told twice";
        dlg.SetMediaControls(nullptr);
    });
    AfxGetApp()->m_pMainWnd = nullptr;
}

} // namespace
