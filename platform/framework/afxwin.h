// The Windows-style class library the program is written against, built on Qt Widgets.
// This header is all the program sees of it: no Qt type appears here.
#ifndef TUNVANE_AFXWIN_H
#define TUNVANE_AFXWIN_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Basic types and values

typedef int BOOL;
typedef uint32_t DWORD;
typedef uint16_t WORD;
typedef uint8_t BYTE;
typedef unsigned int UINT;
typedef uintptr_t UINT_PTR;
typedef intptr_t INT_PTR;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef long long LONGLONG;
typedef const char* LPCSTR;
typedef const char* LPCTSTR;
typedef char* LPTSTR;
typedef char TCHAR;

#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

#define _T(x) x
#define afx_msg

struct AfxIcon;
typedef AfxIcon* HICON;
typedef AfxIcon* HCURSOR;
struct AfxDC;
typedef AfxDC* HDC;
struct AfxDrop; // the files of one drop
typedef AfxDrop* HDROP;
typedef void* HWND;

struct RECT {
    long left, top, right, bottom;
};
typedef RECT* LPRECT;
typedef const RECT* LPCRECT;

struct POINT {
    long x, y;
};
typedef POINT* LPPOINT;

class CPoint : public POINT {
public:
    CPoint() : POINT{0, 0} {}
    CPoint(int x_, int y_) : POINT{x_, y_} {}
    void Offset(int dx, int dy) { x += dx, y += dy; }
    operator LPPOINT() { return this; }
};

class CRect : public RECT {
public:
    CRect() : RECT{0, 0, 0, 0} {}
    CRect(long l, long t, long r, long b) : RECT{l, t, r, b} {}
    int Width() const { return int(right - left); }
    int Height() const { return int(bottom - top); }
    CPoint TopLeft() const { return CPoint(int(left), int(top)); }
    operator LPRECT() { return this; }
};

#define LOWORD(l) ((WORD)(((DWORD)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD)(l)) >> 16) & 0xffff))
#define MAKELONG(a, b) ((DWORD)(((WORD)(a)) | ((DWORD)((WORD)(b))) << 16))

// number * numerator / denominator, rounded half away from zero; -1 when denominator is 0.
int MulDiv(int number, int numerator, int denominator);

// A narrow (UTF-8) string, as the class library hands texts back.
class CString {
public:
    CString() = default;
    CString(LPCTSTR psz) : m_str(psz ? psz : "") {}
    CString(std::string s) : m_str(std::move(s)) {}
    operator LPCTSTR() const { return m_str.c_str(); }
    int GetLength() const { return int(m_str.size()); }
    BOOL IsEmpty() const { return m_str.empty(); }
    const std::string& Str() const { return m_str; }

private:
    std::string m_str;
};

// Window messages
#define WM_DESTROY 0x0002
#define WM_PAINT 0x000F
#define WM_CLOSE 0x0010
#define WM_QUERYDRAGICON 0x0037
#define WM_CONTEXTMENU 0x007B
#define WM_SETICON 0x0080
#define WM_ICONERASEBKGND 0x0027
#define WM_COMMAND 0x0111
#define WM_TIMER 0x0113
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_CLICK 0x00F5
#define BN_CLICKED 0
#define PBM_SETRANGE 0x0401
#define PBM_SETPOS 0x0402
#define PBM_SETRANGE32 0x0406
#define PBM_GETRANGE 0x0407
#define PBM_GETPOS 0x0408
#define WM_DROPFILES 0x0233
#define WM_APPCOMMAND 0x0319
// The class library's own messages, in the range it keeps for them. The desktop's media
// controls ask the main window for the time into its music (lParam: a LONGLONG that the
// window fills, in microseconds, never past the length), and set the volume of its sound
// (lParam: a const double on the sound settings' scale, 1 is 100 %).
#define WM_QUERYMEDIAPOSITION 0x0370
#define WM_SETMEDIAVOLUME 0x0371

// WM_APPCOMMAND: the command, where it came from and the key state travel in lParam's high
// word; wParam is the window the command was meant for.
#define APPCOMMAND_MEDIA_NEXTTRACK 11
#define APPCOMMAND_MEDIA_PREVIOUSTRACK 12
#define APPCOMMAND_MEDIA_STOP 13
#define APPCOMMAND_MEDIA_PLAY_PAUSE 14
#define APPCOMMAND_MEDIA_PLAY 46
#define APPCOMMAND_MEDIA_PAUSE 47
#define FAPPCOMMAND_MOUSE 0x8000
#define FAPPCOMMAND_KEY 0
#define FAPPCOMMAND_OEM 0x1000
#define FAPPCOMMAND_MASK 0xF000
#define GET_APPCOMMAND_LPARAM(lParam) ((short)(HIWORD(lParam) & ~FAPPCOMMAND_MASK))
#define GET_DEVICE_LPARAM(lParam) ((WORD)(HIWORD(lParam) & FAPPCOMMAND_MASK))
#define GET_KEYSTATE_LPARAM(lParam) (LOWORD(lParam))

#define BST_UNCHECKED 0
#define BST_CHECKED 1

#define ICON_SMALL 0
#define ICON_BIG 1

#define SM_CXICON 11
#define SM_CYICON 12
#define SM_CXSMICON 49
#define SM_CYSMICON 50

// Standard commands
#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDYES 6
#define IDNO 7
#define ID_HELP 0xE146
#define HID_BASE_RESOURCE 0x20000

// Message box types and results
#define MB_OK 0x0
#define MB_YESNO 0x4
#define MB_ICONHAND 0x10
#define MB_ICONQUESTION 0x20
#define MB_ICONEXCLAMATION 0x30
#define MB_ICONASTERISK 0x40
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0xF0
#define MB_TYPEMASK 0x0F

// Window and control styles, as dialog templates carry them
#define WS_POPUP 0x80000000u
#define WS_CHILD 0x40000000u
#define WS_VISIBLE 0x10000000u
#define WS_DISABLED 0x08000000u
#define WS_CAPTION 0x00C00000u
#define WS_BORDER 0x00800000u
#define WS_SYSMENU 0x00080000u
#define WS_THICKFRAME 0x00040000u
#define WS_GROUP 0x00020000u
#define WS_TABSTOP 0x00010000u
#define WS_EX_DLGMODALFRAME 0x00000001u
#define WS_EX_STATICEDGE 0x00020000u
#define WS_EX_APPWINDOW 0x00040000u
#define DS_SETFONT 0x40u
#define DS_MODALFRAME 0x80u
#define DS_CENTER 0x0800u

#define BS_PUSHBUTTON 0x0u
#define BS_DEFPUSHBUTTON 0x1u
#define BS_AUTOCHECKBOX 0x3u
#define BS_GROUPBOX 0x7u
#define BS_AUTORADIOBUTTON 0x9u
#define BS_TYPEMASK 0xFu
#define SS_LEFT 0x0u
#define SS_LEFTNOWORDWRAP 0xCu
#define SS_TYPEMASK 0x1Fu
#define SS_NOPREFIX 0x80u

#define DEFAULT_CHARSET 1

// File dialog flags (OFN_OVERWRITEPROMPT: a save dialog asks before it names a file that
// exists)
#define OFN_READONLY 0x00000001
#define OFN_OVERWRITEPROMPT 0x00000002
#define OFN_HIDEREADONLY 0x00000004
#define OFN_ENABLEHOOK 0x00000020
#define OFN_PATHMUSTEXIST 0x00000800
#define OFN_FILEMUSTEXIST 0x00001000
#define OFN_EXPLORER 0x00080000
#define OFN_ENABLESIZING 0x00800000

// Menu item flags, as menu templates and the menu functions take them
#define MF_BYCOMMAND 0x0000
#define MF_ENABLED 0x0000
#define MF_STRING 0x0000
#define MF_GRAYED 0x0001
#define MF_DISABLED 0x0002
#define MF_CHECKED 0x0008
#define MF_POPUP 0x0010
#define MF_END 0x0080
#define MF_BYPOSITION 0x0400
#define MF_SEPARATOR 0x0800

// TrackPopupMenu flags
#define TPM_LEFTALIGN 0x0000
#define TPM_LEFTBUTTON 0x0000
#define TPM_TOPALIGN 0x0000
#define TPM_RIGHTBUTTON 0x0002
#define TPM_NONOTIFY 0x0080
#define TPM_RETURNCMD 0x0100

// ---------------------------------------------------------------------------------------------
// Dialog templates as data

// Progress is the common controls' progress bar ("msctls_progress32").
enum class AfxControlClass { Button, Static, Progress };

struct DLGITEMTEMPLATEEX {
    AfxControlClass windowClass;
    int id; // -1 for controls the program never addresses
    LPCSTR title;
    short x, y, cx, cy; // dialog units
    DWORD style;        // WS_CHILD | WS_VISIBLE | control style | WS_DISABLED, WS_GROUP, ...
    DWORD exStyle;
};

struct DLGTEMPLATEEX {
    DWORD style;
    DWORD exStyle;
    short x, y, cx, cy; // dialog units
    LPCSTR caption;
    WORD pointSize;
    WORD weight;
    BYTE italic;
    BYTE charset;
    LPCSTR typeface;
    const DLGITEMTEMPLATEEX* items;
    int itemCount;
};

// A 16-colour icon image: one character per pixel, '0'-'9' and 'A'-'F' index the standard
// 16-colour palette, '.' is transparent; rows top to bottom.
struct AfxIconImage {
    int width, height;
    const char* const* rows;
};
struct AfxIconResource {
    const AfxIconImage* images;
    int imageCount;
};

// A menu template's items in order, as the resource compiler lays them out: a popup item is
// followed by its own items, and MF_END marks the last item of each level. mtID is 0 for
// popups and separators.
struct MENUITEMTEMPLATE {
    WORD mtOption; // MF_POPUP, MF_END, MF_GRAYED, MF_CHECKED, MF_SEPARATOR
    WORD mtID;
    LPCSTR mtString;
};
struct AfxMenuTemplate {
    const MENUITEMTEMPLATE* items;
    int itemCount;
};

// Resources register themselves by number before main runs.
void AfxRegisterDialogTemplate(UINT id, const DLGTEMPLATEEX* tmpl);
void AfxRegisterIcon(UINT id, const AfxIconResource* icon);
void AfxRegisterMenu(UINT id, const AfxMenuTemplate* tmpl);
const DLGTEMPLATEEX* AfxFindDialogTemplate(UINT id);
const AfxMenuTemplate* AfxFindMenu(UINT id);

// ---------------------------------------------------------------------------------------------
// Message maps

class CCmdTarget;
typedef LRESULT (*AFX_PMSGTHUNK)(CCmdTarget* target, WPARAM wParam, LPARAM lParam);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;     // WM_..., or WM_COMMAND
    UINT nCode;        // notification code for WM_COMMAND (BN_CLICKED)
    UINT nID;          // control or command id for WM_COMMAND
    AFX_PMSGTHUNK pfn; // nullptr ends the table
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY* lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                                                      \
protected:                                                                                         \
    static const AFX_MSGMAP* GetThisMessageMap();                                                  \
    const AFX_MSGMAP* GetMessageMap() const override;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                                     \
    const AFX_MSGMAP* theClass::GetMessageMap() const {                                            \
        return GetThisMessageMap();                                                                \
    }                                                                                              \
    const AFX_MSGMAP* theClass::GetThisMessageMap() {                                              \
        using ThisClass [[maybe_unused]] = theClass;                                               \
        using TheBaseClass = baseClass;                                                            \
        static const AFX_MSGMAP_ENTRY _messageEntries[] = {

#define END_MESSAGE_MAP()                                                                          \
    { 0, 0, 0, nullptr }                                                                           \
    }                                                                                              \
    ;                                                                                              \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &_messageEntries[0]};  \
    return &messageMap;                                                                            \
    }

#define ON_WM_PAINT()                                                                              \
    {WM_PAINT, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                                \
         static_cast<ThisClass*>(t)->OnPaint();                                                    \
         return 0;                                                                                 \
     }},
#define ON_WM_QUERYDRAGICON()                                                                      \
    {WM_QUERYDRAGICON, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                        \
         return reinterpret_cast<LRESULT>(static_cast<ThisClass*>(t)->OnQueryDragIcon());          \
     }},
#define ON_WM_DESTROY()                                                                            \
    {WM_DESTROY, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                              \
         static_cast<ThisClass*>(t)->OnDestroy();                                                  \
         return 0;                                                                                 \
     }},
#define ON_WM_TIMER()                                                                              \
    {WM_TIMER, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM) -> LRESULT {                              \
         static_cast<ThisClass*>(t)->OnTimer(static_cast<UINT_PTR>(w));                            \
         return 0;                                                                                 \
     }},
#define ON_WM_DROPFILES()                                                                          \
    {WM_DROPFILES, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM) -> LRESULT {                          \
         static_cast<ThisClass*>(t)->OnDropFiles(reinterpret_cast<HDROP>(w));                      \
         return 0;                                                                                 \
     }},
#define ON_WM_APPCOMMAND()                                                                         \
    {WM_APPCOMMAND, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT {                       \
         static_cast<ThisClass*>(t)->OnAppCommand(                                                 \
             reinterpret_cast<CWnd*>(w), UINT(GET_APPCOMMAND_LPARAM(l)),                           \
             UINT(GET_DEVICE_LPARAM(l)), UINT(GET_KEYSTATE_LPARAM(l)));                            \
         return TRUE;                                                                              \
     }},
#define ON_WM_QUERYMEDIAPOSITION()                                                                 \
    {WM_QUERYMEDIAPOSITION, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM l) -> LRESULT {                 \
         *reinterpret_cast<LONGLONG*>(l) = static_cast<ThisClass*>(t)->OnQueryMediaPosition();     \
         return TRUE;                                                                              \
     }},
#define ON_WM_SETMEDIAVOLUME()                                                                     \
    {WM_SETMEDIAVOLUME, 0, 0, [](CCmdTarget* t, WPARAM, LPARAM l) -> LRESULT {                     \
         static_cast<ThisClass*>(t)->OnSetMediaVolume(*reinterpret_cast<const double*>(l));        \
         return TRUE;                                                                              \
     }},
// pWnd: the window clicked (a control, or the dialog); pos: the screen point, or (-1, -1)
// when the keyboard asked (the menu key, Shift+F10).
#define ON_WM_CONTEXTMENU()                                                                        \
    {WM_CONTEXTMENU, 0, 0, [](CCmdTarget* t, WPARAM w, LPARAM l) -> LRESULT {                      \
         static_cast<ThisClass*>(t)->OnContextMenu(reinterpret_cast<CWnd*>(w),                     \
                                                   CPoint(short(LOWORD(l)), short(HIWORD(l))));    \
         return 0;                                                                                 \
     }},
#define ON_COMMAND(id, memberFxn)                                                                  \
    {WM_COMMAND, 0, (UINT)(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {                     \
         static_cast<ThisClass*>(t)->memberFxn();                                                  \
         return 0;                                                                                 \
     }},
#define ON_BN_CLICKED(id, memberFxn)                                                               \
    {WM_COMMAND, BN_CLICKED, (UINT)(id), [](CCmdTarget* t, WPARAM, LPARAM) -> LRESULT {            \
         static_cast<ThisClass*>(t)->memberFxn();                                                  \
         return 0;                                                                                 \
     }},

class CCmdTarget {
public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    // Runs the handler for a message through this class's map and its bases'. TRUE when one
    // handled it.
    BOOL OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult);

    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const;
};

// ---------------------------------------------------------------------------------------------
// Windows

class CWnd;
class CWinApp;
class CDataExchange {};
struct AFX_MEDIA_CONTROLS;
struct AFX_MEDIA_STATE;

struct AfxWindowImpl; // the Qt side of a window

class CWnd : public CCmdTarget {
public:
    CWnd();
    ~CWnd() override;

    CWnd* GetDlgItem(int nID) const;
    BOOL EnableWindow(BOOL bEnable = TRUE); // the previous state: non-zero if it was disabled
    BOOL IsWindowEnabled() const;
    void SetWindowText(LPCTSTR lpszString);
    int GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const;
    int GetDlgCtrlID() const;
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    void CheckRadioButton(int nIDFirstButton, int nIDLastButton, int nIDCheckButton);
    UINT_PTR SetTimer(UINT_PTR nIDEvent, UINT nElapse,
                      void (*lpfnTimer)(HWND, UINT, UINT_PTR, DWORD));
    BOOL KillTimer(UINT_PTR nIDEvent);
    BOOL IsIconic() const;
    void GetClientRect(LPRECT lpRect) const;
    // The window's rectangle on the screen, its frame included.
    void GetWindowRect(LPRECT lpRect) const;
    void ClientToScreen(LPPOINT lpPoint) const;
    void ClientToScreen(LPRECT lpRect) const;
    HWND GetSafeHwnd() const;

    // Files dropped on the window arrive as WM_DROPFILES once it accepts them.
    void DragAcceptFiles(BOOL bAccept = TRUE);
    // Names the controls that the desktop's media controls stand for (see
    // AFX_MEDIA_CONTROLS). Called on the main window, once its controls exist.
    void SetMediaControls(const AFX_MEDIA_CONTROLS* pControls);
    // Tells the desktop's media controls what the window's controls do not show (see
    // AFX_MEDIA_STATE), whenever it may have changed; only a change is announced.
    void SetMediaState(const AFX_MEDIA_STATE* pState);

    // The default processing of the message being handled.
    LRESULT Default();

    // Sends the message through the message map; what the system would do for it otherwise.
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

    AfxWindowImpl* Impl() const { return m_pImpl.get(); }

protected:
    afx_msg void OnDestroy();
    afx_msg void OnPaint();
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg HCURSOR OnQueryDragIcon();

    std::unique_ptr<AfxWindowImpl> m_pImpl;

    friend struct AfxWindowImpl;
    DECLARE_MESSAGE_MAP()
};

// The desktop's media controls (media keys, the desktop's player applet) and what they show,
// tied to the main window's own controls: the framework shows what these controls show and
// sends WM_APPCOMMAND for what the desktop asks. Play, pause and stop count as possible
// while their buttons are enabled; next and previous track step through the radio buttons
// in pnIDTracks, in that order, while the next or previous one is enabled (with none checked,
// next enters the list at the first and previous at the last); the title is the text of
// nIDTitle (or, while that is empty, the file's name without its extension) and the file the
// text of nIDFile, once the program has set it. 0 (or no tracks) for what the window does
// not have.
struct AFX_MEDIA_CONTROLS {
    int nIDPlay;
    int nIDPause;
    int nIDStop;
    const int* pnIDTracks;
    int nTrackCount;
    int nIDTitle;
    int nIDFile;
};

// What the desktop's media controls show that the window's controls cannot: whether there
// is a music to play and whether it plays (the buttons do not tell a paused music from a
// stopped one, nor show a music that plays on while they are off), the sound's volume and
// the music's length. Once the main window has set one, play and pause count as possible
// whenever there is a music, and the status is this one; the position is asked for with
// WM_QUERYMEDIAPOSITION when the desktop reads it.
#define AFX_MEDIA_NONE 0 // no music
#define AFX_MEDIA_STOPPED 1
#define AFX_MEDIA_PLAYING 2
#define AFX_MEDIA_PAUSED 3
struct AFX_MEDIA_STATE {
    int nStatus;
    double dVolume;    // on the sound settings' scale: 1 is 100 %, 0.5 is 50 %
    LONGLONG llLength; // microseconds to the music's loop point; -1 unknown
    BOOL bJumped;      // the position has just jumped (a section, a load, the loop's return):
                       // the desktop is told where it is now, even when nothing else changed
};

// How many files a drop holds (iFile 0xFFFFFFFF), or file iFile's path: its length without
// the terminator, copied into lpszFile (at most cch - 1 bytes and a terminator) when given.
UINT DragQueryFile(HDROP hDrop, UINT iFile, LPTSTR lpszFile, UINT cch);
// The handler is done with the drop; its files are gone after this.
void DragFinish(HDROP hDrop);

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd* pParentWnd = nullptr);
    ~CDialog() override;

    // Creates the window from the template, calls OnInitDialog, shows it and runs the modal
    // loop until EndDialog; then destroys the window (WM_DESTROY) and returns the result.
    // -1 when the window cannot be created.
    virtual INT_PTR DoModal();
    void EndDialog(int nResult);

    virtual BOOL OnInitDialog();

protected:
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX);
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    UINT m_nIDHelp;
    UINT m_nIDTemplate;
    CWnd* m_pParentWnd;

    DECLARE_MESSAGE_MAP()
};

// The common dialog's settings that a program may change before DoModal (a subset).
// lpstrFilter takes the bar-separated form of the constructor's lpszFilter; nFilterIndex is
// the type chosen, from 1, both ways.
struct OPENFILENAME {
    LPCTSTR lpstrTitle = nullptr; // the dialog's title; the dialog's own when none
    LPCTSTR lpstrFilter = nullptr;
    DWORD nFilterIndex = 1;
};

class CFileDialog : public CDialog {
public:
    // lpszFilter: "description|pattern|...||"
    explicit CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt = nullptr,
                         LPCTSTR lpszFileName = nullptr, DWORD dwFlags = 0,
                         LPCTSTR lpszFilter = nullptr, CWnd* pParentWnd = nullptr);
    ~CFileDialog() override;

    // IDOK when the user confirmed a file; IDCANCEL on cancel or any failure.
    INT_PTR DoModal() override;
    // The full path of the chosen file; empty before DoModal returned IDOK.
    CString GetPathName() const;

    // The folder of the chosen file, and its name alone.
    CString GetFolderPath() const;
    CString GetFileName() const;

    struct Options {
        BOOL bOpen;
        std::string defExt;
        std::string fileName;
        DWORD flags;
        std::string filter;          // the bar-separated form as given
        bool bFolder = false;        // CFolderPickerDialog: a folder is chosen, not a file
        std::string title;           // empty: the dialog's own
        std::size_t filterIndex = 0; // the type shown first, from 0
    };
    const Options& GetOptions() const { return m_options; }

    OPENFILENAME m_ofn;

protected:
    Options m_options;
    std::string m_pathName;
};

// Chooses a folder: GetPathName (and GetFolderPath) give it after DoModal returned IDOK. It
// opens in lpszFolder when given, else in the folder last used for saving.
class CFolderPickerDialog : public CFileDialog {
public:
    explicit CFolderPickerDialog(LPCTSTR lpszFolder = nullptr, DWORD dwFlags = 0,
                                 CWnd* pParentWnd = nullptr, DWORD dwSize = 0,
                                 BOOL fNonFileSystemFolders = FALSE);
    ~CFolderPickerDialog() override;
};

// A popup menu built from a menu template, or one of its submenus. The object owns the menu
// it loaded; a submenu belongs to the menu it came from.
struct AfxMenu;
class CMenu {
public:
    CMenu();
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    BOOL LoadMenu(UINT nIDResource);
    BOOL DestroyMenu();
    // The submenu at nPos, or nullptr when that item opens none.
    CMenu* GetSubMenu(int nPos) const;
    int GetMenuItemCount() const;                   // -1 without a menu
    UINT GetMenuItemID(int nPos) const;             // 0 separator, 0xFFFFFFFF a popup or none
    UINT GetMenuState(UINT nID, UINT nFlags) const; // MF_GRAYED etc.; 0xFFFFFFFF no such item
    int GetMenuString(UINT nIDItem, LPTSTR lpString, int nMaxCount, UINT nFlags) const;
    // MF_BYCOMMAND or MF_BYPOSITION with MF_ENABLED, MF_GRAYED or MF_DISABLED: the item's
    // previous state, 0xFFFFFFFF when there is no such item.
    UINT EnableMenuItem(UINT nIDEnableItem, UINT nEnable);
    UINT CheckMenuItem(UINT nIDCheckItem, UINT nCheck);

    // Shows the menu at x, y (screen) until the user chooses or dismisses it; the keyboard
    // moves through it. The chosen item reaches pWnd as WM_COMMAND, posted, once this has
    // returned; with TPM_RETURNCMD its id is returned instead (0: none chosen) and nothing is
    // sent. Without TPM_RETURNCMD: non-zero when the menu was shown.
    BOOL TrackPopupMenu(UINT nFlags, int x, int y, CWnd* pWnd, LPCRECT lpRect = nullptr);

    AfxMenu* Impl() const { return m_pMenu; }

private:
    AfxMenu* m_pMenu = nullptr;
    bool m_bOwned = false;
    mutable std::vector<std::unique_ptr<CMenu>> m_subMenus; // by position, made when asked
};

// The common controls' progress bar, as a dialog template's Progress control makes it: reach
// it with static_cast<CProgressCtrl*>(GetDlgItem(id)).
class CProgressCtrl : public CWnd {
public:
    CProgressCtrl();
    ~CProgressCtrl() override;

    void SetRange32(int nLower, int nUpper);
    void GetRange(int& nLower, int& nUpper) const;
    int SetPos(int nPos); // the previous position; clamped to the range
    int GetPos() const;
};

class CDC {
public:
    HDC GetSafeHdc() const { return m_hDC; }
    BOOL DrawIcon(int x, int y, HICON hIcon);

protected:
    HDC m_hDC = nullptr;
};

class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd* pWnd);
    ~CPaintDC();
    CPaintDC(const CPaintDC&) = delete;
    CPaintDC& operator=(const CPaintDC&) = delete;
};

// ---------------------------------------------------------------------------------------------
// The application

// What the command line asks for, filled by CWinApp::ParseCommandLine. The options the
// framework answers itself (--help, --version, unknown ones) never get here: they end the
// process before the application starts.
class CCommandLineInfo {
public:
    CCommandLineInfo();
    virtual ~CCommandLineInfo();

    // Called by CWinApp::ParseCommandLine once for each argument after the program's name,
    // in order. A flag ("-x", "--export", "--section=3") comes with bFlag TRUE and without
    // its leading dash or dashes ("x", "export", "section=3"); anything else comes as it was
    // given with bFlag FALSE: a file, or the value of the flag before it ("--section 3" is
    // the flag "section", then the plain "3"), which is the derived class's to claim. "-"
    // alone is plain, and after "--" every argument is. bLast is TRUE for the last one.
    // This one opens the first plain argument: a path, or a file:// URI turned into its
    // path; an empty one or a URI of another host names no file.
    virtual void ParseParam(LPCTSTR pszParam, BOOL bFlag, BOOL bLast);

    enum {
        FileNew,
        FileOpen,
        FilePrint,
        FilePrintTo,
        FileDDE,
        AppRegister,
        AppUnregister,
        FileNothing = -1
    } m_nShellCommand;
    CString m_strFileName; // FileOpen: the file, as an absolute path
};

class CWinApp : public CCmdTarget {
public:
    explicit CWinApp(LPCTSTR lpszAppName = nullptr);
    ~CWinApp() override;

    virtual BOOL InitInstance();
    virtual int Run();
    // The process's exit code: AfxWinMain returns what this returns.
    virtual int ExitInstance();

    // Whether this start's command line asks for work that shows no window (a conversion,
    // a report on standard output). Asked once, before the toolkit starts; ParseCommandLine
    // already works. TRUE: no display is opened (none need exist), only --help and
    // --version are answered before InitInstance (other options are the application's to
    // judge), no other start is looked for or handed anything, and the process ends with
    // InitInstance's ExitInstance, after Run when InitInstance returns TRUE. FALSE by
    // default.
    virtual BOOL IsWindowlessCommandLine();
    // What --help prints (and a wrong argument's usage), for the program named pszProgram; ""
    // (the default) for the framework's own: a file to open, --help and --version.
    virtual CString GetUsage(LPCTSTR pszProgram);

    HICON LoadIcon(UINT nIDResource) const;
    BOOL Enable3dControlsStatic();

    void ParseCommandLine(CCommandLineInfo& rCmdInfo);
    // FileOpen: the file opens through OpenDocumentFile as soon as the main window is up and
    // free (no message box or file dialog in front of it). TRUE.
    BOOL ProcessShellCommand(CCommandLineInfo& rCmdInfo);
    // The desktop asks for a file to be opened: the command line, another start of the
    // program, the desktop's media controls. Called only while the main window is up and
    // free. The default does nothing and returns FALSE.
    virtual BOOL OpenDocumentFile(LPCTSTR lpszFileName);

    // One window for every start. When another start of the program runs in this desktop
    // session, hands it the command line's file (or only brings its window to the front)
    // and returns TRUE: this start has nothing more to do. Otherwise this start becomes the
    // one the others find, and the one the desktop's media controls reach, and FALSE is
    // returned; also when there is no session bus, and in a start without a window.
    BOOL ActivatePreviousInstance(const CCommandLineInfo& rCmdInfo);

    // Routes a command that no window handled.
    BOOL OnCmdMsg(UINT nID, UINT nCode);

    CWnd* m_pMainWnd = nullptr;
    LPCTSTR m_pszAppName = nullptr; // the title: the executable's name without extension
    LPCTSTR m_pszHelpFilePath = nullptr;

    afx_msg void OnHelp();
    void WinHelp(DWORD dwData);

    DECLARE_MESSAGE_MAP()

private:
    std::string m_strAppName;
    std::string m_strHelpFilePath;
};

CWinApp* AfxGetApp();
CWnd* AfxGetMainWnd();
int AfxMessageBox(LPCTSTR lpszText, UINT nType = MB_OK, UINT nIDHelp = 0);
BOOL AfxEnableControlContainer();
int GetSystemMetrics(int nIndex);

// Ends the process at once with this code: no static destructor runs.
void ExitProcess(UINT uExitCode);

// ---------------------------------------------------------------------------------------------
// The console, for a start that shows no window

typedef void* HANDLE;
typedef DWORD* LPDWORD;
#define STD_INPUT_HANDLE ((DWORD)-10)
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define STD_ERROR_HANDLE ((DWORD)-12)
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

HANDLE GetStdHandle(DWORD nStdHandle);
// Non-zero when the handle is a terminal; lpMode gets 0 (no console modes here).
BOOL GetConsoleMode(HANDLE hConsoleHandle, LPDWORD lpMode);

// What the user did to end the program from its terminal: Ctrl+C (SIGINT), the terminal
// closing (SIGHUP), the system ending it (SIGTERM).
#define CTRL_C_EVENT 0
#define CTRL_CLOSE_EVENT 2
#define CTRL_SHUTDOWN_EVENT 6
// Runs in the signal's own context, on whatever thread it interrupted: it may only set a
// flag (a volatile sig_atomic_t or a lock-free atomic) and return. TRUE: handled, the
// program goes on; FALSE: the signal ends the process as it would without a handler.
typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);
// Add TRUE installs the one handler (a second replaces the first), FALSE removes it and puts
// back what each signal did before. A signal that was ignored (SIGHUP under nohup) stays
// ignored: whoever started the program chose that it should not end it.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

// Suspends the calling thread; for a start without a window that waits on work elsewhere.
void Sleep(DWORD dwMilliseconds);

// The framework's start-up, as main runs it: makes the toolkit's application, then runs
// AfxGetApp()'s InitInstance and Run (or ExitInstance when InitInstance fails) and returns
// their result. Once per process.
int AfxWinMain(int argc, char** argv);

#endif
