// The program's resources: the main dialog's template, the export's progress dialog and the
// window's context menu, the application icon and the version record.
#include "res/resource.h"
#include "res/version.h"
#include "res/version_number.h"

#include "afxwin.h"

namespace {

// Every control is a visible child window.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// Positions and sizes are in dialog units, so they follow the dialog's font rather than pixels.
// From the top the section buttons stand as Ambient, Death, Ambient #2, Combat, Conversation and
// Outro (y 15, 26, 37, 47, 58, 71), although the table lists Ambient #2 before Death. None of the
// six has WS_GROUP, which keeps them one set where choosing one clears the others; the text after
// them has it and ends the set. They start disabled, as do Pause, Play and Stop, while Open is
// enabled from the start. The id -1 is shared by several controls, so it cannot serve to find one.
const DLGITEMTEMPLATEEX kPlayerControls[] = {
    {AfxControlClass::Button, -1, "Music Track", 13, 7, 70, 79, kChild | BS_GROUPBOX, 0},
    {AfxControlClass::Button, IDC_AMBIENT, "Ambient", 18, 15, 58, 12,
     kChild | BS_AUTORADIOBUTTON | WS_DISABLED, 0},
    {AfxControlClass::Button, IDC_AMBIENT2, "Ambient #2", 17, 37, 58, 12,
     kChild | BS_AUTORADIOBUTTON | WS_DISABLED, 0},
    {AfxControlClass::Button, IDC_DEATH, "Death", 18, 26, 58, 12,
     kChild | BS_AUTORADIOBUTTON | WS_DISABLED, 0},
    {AfxControlClass::Button, IDC_COMBAT, "Combat", 17, 47, 58, 12,
     kChild | BS_AUTORADIOBUTTON | WS_DISABLED, 0},
    {AfxControlClass::Button, IDC_CONVERSATION, "Conversation", 17, 58, 58, 12,
     kChild | BS_AUTORADIOBUTTON | WS_DISABLED, 0},
    {AfxControlClass::Button, IDC_OUTRO, "Outro", 17, 71, 58, 11,
     kChild | BS_AUTORADIOBUTTON | WS_DISABLED, 0},
    {AfxControlClass::Static, -1,
     "Tunvane version 1.1, (c) 2026 the Tunvane developers.\n"
     "Music: Tunvane's BASSMOD layer on libopenmpt, PulseAudio's client library and SDL2.",
     7, 105, 273, 21, kChild | SS_LEFT | WS_GROUP, 0},
    {AfxControlClass::Static, -1, "File:", 91, 13, 15, 8, kChild | SS_LEFT | WS_GROUP, 0},
    {AfxControlClass::Static, IDC_FILE_NAME, "Not Opened", 108, 13, 172, 9,
     kChild | SS_LEFTNOWORDWRAP | WS_GROUP, 0},
    {AfxControlClass::Button, IDC_OPEN, "Open UMX...", 93, 22, 50, 13,
     kChild | BS_PUSHBUTTON | WS_TABSTOP, 0},
    {AfxControlClass::Button, IDC_PAUSE, "Pause", 175, 23, 27, 13,
     kChild | BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP, 0},
    {AfxControlClass::Button, IDC_PLAY, "Play", 145, 23, 27, 13,
     kChild | BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP, 0},
    {AfxControlClass::Button, IDC_STOP, "Stop", 204, 23, 27, 13,
     kChild | BS_PUSHBUTTON | WS_DISABLED | WS_TABSTOP, 0},
    {AfxControlClass::Static, -1, "Device:", 7, 95, 26, 9, kChild | SS_LEFT | WS_GROUP, 0},
    {AfxControlClass::Static, IDC_DEVICE, "", 35, 95, 245, 10,
     kChild | SS_LEFTNOWORDWRAP | WS_GROUP, WS_EX_STATICEDGE},
    {AfxControlClass::Static, -1, "Music Info:", 87, 39, 187, 9, kChild | SS_LEFT | WS_GROUP, 0},
    {AfxControlClass::Static, -1, "Name:", 87, 49, 24, 8, kChild | SS_LEFT | WS_GROUP, 0},
    {AfxControlClass::Static, IDC_MUSIC_NAME, "Not Opened", 113, 49, 161, 9,
     kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX | WS_GROUP, 0},
    {AfxControlClass::Static, -1, "MusPos:", 87, 59, 30, 9, kChild | SS_LEFT | WS_GROUP, 0},
    {AfxControlClass::Static, IDC_MUSIC_POS, "Not Opened", 118, 59, 158, 13,
     kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX | WS_GROUP, 0},
    {AfxControlClass::Button, IDC_RESET_NOTES, "Reset Notes", 221, 82, 53, 10,
     kChild | BS_AUTOCHECKBOX | WS_TABSTOP, 0},
};

// DS_SETFONT is what makes the font size and face below count. The controls keep a margin of 7
// units: the widest text ends at 7 + 273 = 280 of 287 and the lowest at 105 + 21 = 126 of 133, so
// a control that grows needs these sizes raised too. The item count is computed, so a new table
// row needs no change here.
const DLGTEMPLATEEX kPlayerDialog = {
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT,
    WS_EX_APPWINDOW,
    0,
    0,
    287,
    133,
    "Tunvane",
    8,
    0,
    0,
    DEFAULT_CHARSET,
    "MS Sans Serif",
    kPlayerControls,
    int(sizeof kPlayerControls / sizeof kPlayerControls[0]),
};

// The progress of an export: which section is written to which file, and Cancel.
const DLGITEMTEMPLATEEX kExportControls[] = {
    {AfxControlClass::Static, IDC_EXPORT_STATUS, "Exporting...", 7, 7, 206, 9,
     kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX, 0},
    {AfxControlClass::Static, IDC_EXPORT_FILE, "", 7, 18, 206, 9,
     kChild | SS_LEFTNOWORDWRAP | SS_NOPREFIX | WS_GROUP, 0},
    {AfxControlClass::Progress, IDC_EXPORT_PROGRESS, "", 7, 30, 206, 10, kChild | WS_BORDER, 0},
    {AfxControlClass::Button, IDCANCEL, "Cancel", 163, 46, 50, 14,
     kChild | BS_PUSHBUTTON | WS_TABSTOP | WS_GROUP, 0},
};

// DS_CENTER places the window, so the position stays 0, 0. The bar and the Cancel button both end
// at 213 of 220 units, and Cancel ends at 60 of 67, which leaves 7 on each side. Cancel uses the
// standard IDCANCEL, the same command that Escape sends to a dialog. SS_NOPREFIX on both texts
// shows an ampersand in a name as it is instead of underlining the next letter.
const DLGTEMPLATEEX kExportDialog = {
    WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT | DS_CENTER,
    0,
    0,
    0,
    220,
    67,
    "Exporting",
    8,
    0,
    0,
    DEFAULT_CHARSET,
    "MS Sans Serif",
    kExportControls,
    int(sizeof kExportControls / sizeof kExportControls[0]),
};

// The window's context menu: one popup.
const MENUITEMTEMPLATE kContextMenuItems[] = {
    {MF_POPUP | MF_END, 0, "Export"},
    {MF_STRING, ID_EXPORT_SECTION, "Export Section..."},
    {MF_STRING | MF_END, ID_EXPORT_ALL, "Export All Sections..."},
};
// The list is flat and its flags give the nesting. The first entry opens a popup and, through
// MF_END, is also the last of the top level; the entries after it belong to the popup until the
// one with MF_END. An item added at the end has to take MF_END over from ID_EXPORT_ALL, or the
// popup would end before it. The count takes in the popup's own entry: three here.
const AfxMenuTemplate kContextMenu = {kContextMenuItems,
                                      int(sizeof kContextMenuItems / sizeof kContextMenuItems[0])};

// A record with a note on it. Palette indices: 0 black, 4 navy, B yellow, C blue, F white.
const char* const kIcon32[] = {
    "................................", "...........0000000000...........",
    "........0004444444444000........", ".......004444444444444400.......",
    "......00444444444444444400......", ".....0444444444444444444440.....",
    "....044444444CCCBBC444444440....", "...00444444CC444BBBCC44444400...",
    "..0044444CC44444BBBBBCC4444400..", "..044444CC444444BBBBBBCC444440..",
    "..044444C4444444BB4BBBBC444440..", ".044444C44444CCCBBC44BBBC444440.",
    ".044444C4444CCCCBBCC44BBBB44440.", ".04444C4444CCCCCBBCCC44BBB44440.",
    ".04444C4444CCCFFBBCCC444BB44440.", ".04444C4444CCCFFBBCCC4444C44440.",
    ".04444C4444CCCFFBBCCC4444C44440.", ".04444C4444CCCFFBBCCC4444C44440.",
    ".04444C4444CCCCCBBCCC4444C44440.", ".044444C4444CCCCBBCC4444C444440.",
    ".044444C44444BCCBBC44444C444440.", "..044444C4BBBBBBBB44444C444440..",
    "..044444CCBBBBBBBB4444CC444440..", "..0044444BBBBBBBBB444CC4444400..",
    "...0044444BBBBBBB44CC44444400...", "....044444BBBBBBBCC444444440....",
    ".....04444444B4444444444440.....", "......00444444444444444400......",
    ".......004444444444444400.......", "........0004444444444000........",
    "...........0000000000...........", "................................",
};
// Drawn separately rather than scaled down, with the same palette characters as the large image.
// The strings are read left to right and then down: four lines of four make the 16 rows, each 16
// characters long.
const char* const kIcon16[] = {
    "................", "....00000000....", "...0044444400...", "..004444B44400..",
    ".0044444B4B4400.", ".044444CB4B4B40.", ".04444CCBC44B40.", ".0444CCFBCC4B40.",
    ".0444CCFBCC4440.", ".04444CCBC44440.", ".044444CB444440.", ".0044BBBB444400.",
    "..004BBBB44400..", "...0044444400...", "....00000000....", "................",
};

// Width and height are written out and not derived from the drawings, so a row added to or dropped
// from one of them must be matched here.
const AfxIconImage kIconImages[] = {{32, 32, kIcon32}, {16, 16, kIcon16}};
// The 2 is the number of entries in kIconImages and has to follow it by hand.
const AfxIconResource kMainIcon = {kIconImages, 2};

// Registers the tables from a constructor, so that it happens during static initialization, before
// main, and no start-up code has to call it. The object stands below the tables because objects in
// one source file are initialized from top to bottom. The tables have static storage, so the
// addresses handed over stay valid for the whole run. The registering functions must be usable
// that early, since the order between different source files is not fixed.
struct Registrar {
    Registrar() {
        AfxRegisterDialogTemplate(IDD_PLAYER_DIALOG, &kPlayerDialog);
        AfxRegisterDialogTemplate(IDD_EXPORT_PROGRESS, &kExportDialog);
        AfxRegisterMenu(IDR_CONTEXT_MENU, &kContextMenu);
        AfxRegisterIcon(IDR_MAINFRAME, &kMainIcon);
    }
} const g_registrar;

} // namespace

// The initializer goes by position, so its values must keep the order of VersionRecord's fields.
// The string block and the two numbers after it say the same thing twice: "040904B0" is language
// 0409 and code page 04B0, which is 4 * 256 + 176 = 1200 in decimal, so they change together. A
// const object at namespace scope is private to its source file by default; the extern declaration
// in res/version.h gives this one external linkage, so that include has to stay.
const VersionRecord g_versionRecord = {
    {VER_MAJOR, VER_MINOR, VER_PATCH, VER_BUILD},
    {VER_MAJOR, VER_MINOR, VER_PATCH, VER_BUILD},
    0x3F,
    0,
    "VOS__WINDOWS32",
    "VFT_APP",
    "040904B0",
    0x0409,
    1200,
    "",
    "Tunvane MFC Application",
    VER_TEXT,
    "Tunvane",
    "",
    "Tunvane.EXE",
    "Tunvane Application",
    VER_TEXT,
};
