// The main dialog: its message map, start-up, painting while minimised and shutdown.
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "playback/bassmodx.h"
#include "playback/sections.h"
#include "res/resource.h"

#include <cstdlib>
#include <string>

namespace {
// The section buttons from top to bottom, from the sections' table: the tracks that next and
// previous step through.
struct SECTIONBUTTONS {
    int anButtons[SECTION_COUNT];
    SECTIONBUTTONS() {
        for (int i = 0; i < SECTION_COUNT; ++i)
            anButtons[i] = g_sections[i].nButton;
    }
};
const SECTIONBUTTONS g_topDown;
} // namespace

BEGIN_MESSAGE_MAP(CPlayerDlg, CDialog)
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_OPEN, OnOpen)
ON_WM_DESTROY()
ON_BN_CLICKED(IDC_AMBIENT, OnAmbient)
ON_BN_CLICKED(IDC_DEATH, OnDeath)
ON_BN_CLICKED(IDC_AMBIENT2, OnAmbient2)
ON_BN_CLICKED(IDC_COMBAT, OnCombat)
ON_BN_CLICKED(IDC_CONVERSATION, OnConversation)
ON_BN_CLICKED(IDC_OUTRO, OnOutro)
ON_BN_CLICKED(IDC_PLAY, OnPlay)
ON_BN_CLICKED(IDC_PAUSE, OnPause)
ON_BN_CLICKED(IDC_STOP, OnStop)
ON_WM_TIMER()
ON_BN_CLICKED(IDC_RESET_NOTES, OnResetNotes)
ON_WM_DROPFILES()
ON_WM_APPCOMMAND()
ON_WM_QUERYMEDIAPOSITION()
ON_WM_SETMEDIAVOLUME()
ON_WM_CONTEXTMENU()
ON_COMMAND(ID_EXPORT_SECTION, OnExportSection)
ON_COMMAND(ID_EXPORT_ALL, OnExportAll)
END_MESSAGE_MAP()

CPlayerDlg::CPlayerDlg(CWnd* pParent) : CDialog(IDD_PLAYER_DIALOG, pParent) {
    m_hIcon = AfxGetApp()->LoadIcon(IDR_MAINFRAME);
}

CPlayerDlg::~CPlayerDlg() {}

void CPlayerDlg::DoDataExchange(CDataExchange* pDX) {
    (void)pDX;
}

BOOL CPlayerDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    SendMessage(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessage(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hIcon));

    m_pFileLabel = GetDlgItem(IDC_FILE_NAME);
    for (int i = 0; i < SECTION_COUNT; ++i)
        m_pSectionButtons[i] = GetDlgItem(g_sections[i].nButton);
    m_pNameLabel = GetDlgItem(IDC_MUSIC_NAME);
    m_pPosLabel = GetDlgItem(IDC_MUSIC_POS);

    GetDlgItem(IDC_RESET_NOTES)->SendMessage(BM_SETCHECK, BST_CHECKED);

    // The desktop's side: files dropped on the window, and its media keys and player
    // controls, which show and drive these controls.
    DragAcceptFiles();
    static const AFX_MEDIA_CONTROLS mediaControls = {
        IDC_PLAY,      IDC_PAUSE,      IDC_STOP,     g_topDown.anButtons,
        SECTION_COUNT, IDC_MUSIC_NAME, IDC_FILE_NAME};
    SetMediaControls(&mediaControls);

    if (!BASSMOD_Init(-1, 44100, 0)) {
        AfxMessageBox("Failed to initalize BASSMOD");
        exit(1);
    }

    ReportMediaState();
    SetTimer(IDT_POSITION, 100, nullptr);

    CWnd* pDevice = GetDlgItem(IDC_DEVICE);
    if (BASSMOD_GetDeviceDescription(0)) {
        pDevice->SetWindowText(BASSMOD_GetDeviceDescription(0));
    } else {
        AfxMessageBox("Failed to get device description");
        pDevice->SetWindowText("Failed to get device description");
    }

    // The focus goes to the first enabled tab stop, "Open UMX...".
    return TRUE;
}

void CPlayerDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        int x = (rect.Width() - cxIcon + 1) / 2;
        int y = (rect.Height() - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, m_hIcon);
    } else {
        Default();
    }
}

HCURSOR CPlayerDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

void CPlayerDlg::OnDestroy() {
    CWnd::OnDestroy();

    BASSMOD_MusicStop();
    BASSMOD_MusicFree();
    BASSMOD_Free();

    ExitProcess(0);
}

void CPlayerDlg::OnDropFiles(HDROP hDropInfo) {
    // One music at a time: the first file dropped is the one opened.
    UINT nLength = DragQueryFile(hDropInfo, 0, nullptr, 0);
    std::string strFile(nLength, '\0');
    DragQueryFile(hDropInfo, 0, strFile.data(), nLength + 1);
    DragFinish(hDropInfo);
    if (nLength > 0)
        OpenHandedOverFile(strFile.c_str());
}

void CPlayerDlg::OnAppCommand(CWnd* pWnd, UINT nCmd, UINT nDevice, UINT nKey) {
    (void)pWnd;
    (void)nDevice;
    (void)nKey;
    // Play, pause and stop act on the music whichever buttons are on now, as the desktop's
    // media controls mean them: each does what its button's click does (the controls then
    // show what that click leaves), and nothing when the music is already so. Next and
    // previous click the section beside the checked one, when it is enabled; with none
    // checked (a music that plays on after a file that could not be opened) next clicks the
    // first section and previous the last, as the desktop's media controls offer them.
    const BOOL bLoaded = BASSMODX_MusicGetLength() >= 0;
    const DWORD dwActive = BASSMOD_MusicIsActive();
    int nButton = 0;
    switch (nCmd) {
    case APPCOMMAND_MEDIA_PLAY:
        if (bLoaded && dwActive != BASS_ACTIVE_PLAYING)
            nButton = IDC_PLAY;
        break;
    case APPCOMMAND_MEDIA_PAUSE:
        if (dwActive == BASS_ACTIVE_PLAYING)
            nButton = IDC_PAUSE;
        break;
    case APPCOMMAND_MEDIA_STOP:
        if (dwActive == BASS_ACTIVE_PLAYING || dwActive == BASS_ACTIVE_PAUSED)
            nButton = IDC_STOP;
        break;
    case APPCOMMAND_MEDIA_PLAY_PAUSE:
        if (dwActive == BASS_ACTIVE_PLAYING)
            nButton = IDC_PAUSE;
        else if (bLoaded)
            nButton = IDC_PLAY;
        break;
    case APPCOMMAND_MEDIA_NEXTTRACK:
        ClickSectionBeside(1);
        break;
    case APPCOMMAND_MEDIA_PREVIOUSTRACK:
        ClickSectionBeside(-1);
        break;
    default:
        break;
    }
    // The button's command, sent as its click sends it, also while the button is off.
    if (nButton)
        SendMessage(WM_COMMAND, MAKELONG(nButton, BN_CLICKED), 0);
}

void CPlayerDlg::ClickSectionBeside(int nStep) {
    int nNext = nStep > 0 ? 0 : SECTION_COUNT - 1;
    for (int i = 0; i < SECTION_COUNT; ++i) {
        if (GetDlgItem(g_sections[i].nButton)->SendMessage(BM_GETCHECK) == BST_CHECKED) {
            nNext = i + nStep;
            break;
        }
    }
    // A disabled button sends no click.
    if (nNext >= 0 && nNext < SECTION_COUNT)
        GetDlgItem(g_sections[nNext].nButton)->SendMessage(BM_CLICK);
}
