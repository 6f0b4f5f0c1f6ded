// The export's progress dialog: writes one or more sections of a music file, one after the
// other, and shows how far it has come, with Cancel.
#ifndef TUNVANE_EXPORTDLG_H
#define TUNVANE_EXPORTDLG_H

#include "afxwin.h"

#include <vector>

class CExportDlg : public CDialog {
public:
    // The music file and its name (for the tags); both must outlive the dialog.
    CExportDlg(LPCTSTR pszMusicFile, LPCTSTR pszMusicName, CWnd* pParent = nullptr);
    ~CExportDlg() override;

    // A section (index in the buttons' order from the top) to be written to pszTarget.
    void AddSection(int nSection, LPCTSTR pszTarget, DWORD dwFormat);

    // After DoModal: IDOK every file is written; IDCANCEL cancelled (the file being written
    // is gone, and no later one was begun); IDABORT a file could not be written: which one,
    // its format, the library's error code and the system's cause behind it.
    CString m_strFailedFile;
    DWORD m_dwFailedFormat = 0;
    int m_nError = 0;
    int m_nSystemError = 0;

    // After DoModal: the files asked for, and how many of them were written whole (from the
    // first: the one being written when it ended and those after it were not).
    size_t GetFileCount() const { return m_sections.size(); }
    LPCTSTR GetFile(size_t nIndex) const { return m_sections[nIndex].strTarget; }
    size_t GetWrittenCount() const { return m_nCurrent; }

protected:
    struct EXPORTSECTION {
        int nSection;
        CString strTarget;
        DWORD dwFormat;
    };

    LPCTSTR m_pszMusicFile;
    LPCTSTR m_pszMusicName;
    std::vector<EXPORTSECTION> m_sections;
    size_t m_nCurrent = 0;
    DWORD m_hExport = 0; // the running export, 0 for none
    CProgressCtrl* m_pProgress = nullptr;
    char m_szStatus[64];

    BOOL OnInitDialog() override;
    void OnCancel() override;
    afx_msg void OnTimer(UINT_PTR nIDEvent);

    BOOL StartCurrent();
    void Fail(int nError, int nSystemError);

    DECLARE_MESSAGE_MAP()
};

#endif
