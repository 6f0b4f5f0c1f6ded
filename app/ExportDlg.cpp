// The export's progress dialog. Its own timer polls the library's export, which runs on a
// thread of its own: the music that plays is never touched.
#include "app/ExportDlg.h"

#include "playback/bassmodx.h"
#include "playback/export.h"
#include "res/resource.h"

#include <cstdio>

namespace {
// Each section's share of the bar.
const int PROGRESS_STEPS = 1000;
} // namespace

// Writes the queued sections one after the other while the dialog keeps answering messages.
// OnInitDialog starts the first export and then the timer. Each tick of OnTimer moves the bar or,
// once the running export has ended, frees it, advances m_nCurrent and starts the next. m_hExport
// is nonzero just while an export is held, which tells OnCancel and the destructor whether there
// is one to free.
BEGIN_MESSAGE_MAP(CExportDlg, CDialog)
ON_WM_TIMER()
END_MESSAGE_MAP()

CExportDlg::CExportDlg(LPCTSTR pszMusicFile, LPCTSTR pszMusicName, CWnd* pParent)
    : CDialog(IDD_EXPORT_PROGRESS, pParent), m_pszMusicFile(pszMusicFile),
      m_pszMusicName(pszMusicName) {
    m_szStatus[0] = '\0';
}

CExportDlg::~CExportDlg() {
    if (m_hExport)
        BASSMODX_ExportFree(m_hExport);
}

// Call it before DoModal: OnInitDialog sizes the bar from the number of sections and starts with
// the first.
void CExportDlg::AddSection(int nSection, LPCTSTR pszTarget, DWORD dwFormat) {
    m_sections.push_back({nSection, CString(pszTarget), dwFormat});
}

BOOL CExportDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    m_pProgress = static_cast<CProgressCtrl*>(GetDlgItem(IDC_EXPORT_PROGRESS));
    m_pProgress->SetRange32(0, PROGRESS_STEPS * int(m_sections.size()));
    m_pProgress->SetPos(0);

    if (m_sections.empty()) {
        EndDialog(IDOK);
        return TRUE;
    }
    // A section that cannot even begin ends the dialog before it shows.
    if (!StartCurrent())
        return TRUE;
    // Set after the first start, because a failed start has already ended the dialog and needs no
    // polling.
    SetTimer(IDT_EXPORT, 100, nullptr);
    // The focus goes to Cancel.
    return TRUE;
}

BOOL CExportDlg::StartCurrent() {
    const EXPORTSECTION& section = m_sections[m_nCurrent];
    if (m_sections.size() > 1)
        snprintf(m_szStatus, sizeof m_szStatus, "Exporting section %i of %i...",
                 int(m_nCurrent + 1), int(m_sections.size()));
    else
        snprintf(m_szStatus, sizeof m_szStatus, "Exporting %s...",
                 ExportSectionName(section.nSection));
    GetDlgItem(IDC_EXPORT_STATUS)->SetWindowText(m_szStatus);
    GetDlgItem(IDC_EXPORT_FILE)->SetWindowText(section.strTarget);

    BASSMODX_EXPORT how;
    ExportDefaultSettings(&how, section.nSection, m_pszMusicName);
    how.format = section.dwFormat;
    m_hExport = BASSMODX_ExportStart(m_pszMusicFile, section.strTarget, &how);
    if (!m_hExport) {
        // No handle exists yet, so the cause comes from the library's last error and not from an
        // export's own, as in OnTimer.
        Fail(BASSMOD_ErrorGetCode(), BASSMODX_ErrorGetSystemCode());
        return FALSE;
    }
    return TRUE;
}

// m_nCurrent stays on the failed section, so GetWrittenCount counts just the ones before it.
void CExportDlg::Fail(int nError, int nSystemError) {
    m_strFailedFile = m_sections[m_nCurrent].strTarget;
    m_dwFailedFormat = m_sections[m_nCurrent].dwFormat;
    m_nError = nError;
    m_nSystemError = nSystemError;
    KillTimer(IDT_EXPORT);
    EndDialog(IDABORT);
}

void CExportDlg::OnTimer(UINT_PTR nIDEvent) {
    if (nIDEvent != IDT_EXPORT || !m_hExport) {
        CDialog::OnTimer(nIDEvent);
        return;
    }
    const int nDone = PROGRESS_STEPS * int(m_nCurrent);
    if (BASSMODX_ExportIsActive(m_hExport) == BASS_ACTIVE_PLAYING) {
        float fProgress = BASSMODX_ExportGetProgress(m_hExport);
        if (fProgress < 0)
            fProgress = 0;
        // In the third of three sections, half done, this is 2000 + 500 = 2500 of 3000.
        m_pProgress->SetPos(nDone + int(fProgress * PROGRESS_STEPS));
        return;
    }
    // Both codes are read through the handle, so they must be fetched before it is freed.
    const int nError = BASSMODX_ExportGetError(m_hExport);
    const int nSystemError = BASSMODX_ExportGetSystemError(m_hExport);
    BASSMODX_ExportFree(m_hExport);
    // Cleared at once, so that neither the destructor nor OnCancel frees it again if the dialog
    // ends here.
    m_hExport = 0;
    if (nError != BASS_OK) {
        Fail(nError, nSystemError);
        return;
    }
    m_pProgress->SetPos(nDone + PROGRESS_STEPS);
    if (++m_nCurrent == m_sections.size()) {
        KillTimer(IDT_EXPORT);
        EndDialog(IDOK);
        return;
    }
    StartCurrent();
}

void CExportDlg::OnCancel() {
    // The file being written goes with the export; the later ones are never begun.
    if (m_hExport) {
        BASSMODX_ExportCancel(m_hExport);
        BASSMODX_ExportFree(m_hExport);
        m_hExport = 0;
    }
    KillTimer(IDT_EXPORT);
    CDialog::OnCancel();
}
