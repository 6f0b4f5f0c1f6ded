// The window's context menu: a section, or every section, written to audio files while the
// music plays on.
#include "app/ExportDlg.h"
#include "app/PlayerDlg.h"

#include "playback/bassmod.h"
#include "playback/bassmodx.h"
#include "playback/export.h"
#include "playback/sections.h"
#include "res/resource.h"

#include <cstdio>
#include <string>

void CPlayerDlg::OnContextMenu(CWnd* pWnd, CPoint point) {
    (void)pWnd;
    // From the keyboard: at the window's top left corner.
    if (point.x == -1 && point.y == -1) {
        CRect rect;
        GetClientRect(&rect);
        ClientToScreen(&rect);
        point = rect.TopLeft();
        point.Offset(5, 5);
    }

    CMenu menu;
    if (!menu.LoadMenu(IDR_CONTEXT_MENU))
        return;
    CMenu* pPopup = menu.GetSubMenu(0);
    if (!pPopup)
        return;
    // Nothing to export until a music is open.
    const UINT nEnable = m_strMusicFile.IsEmpty() ? MF_GRAYED : MF_ENABLED;
    // A checked section that the music lacks has nothing to write.
    const UINT nEnableSection =
        nEnable == MF_ENABLED && BASSMODX_MusicHasOrder(ExportSectionOrder(CheckedSection()))
            ? MF_ENABLED
            : MF_GRAYED;
    pPopup->EnableMenuItem(ID_EXPORT_SECTION, MF_BYCOMMAND | nEnableSection);
    pPopup->EnableMenuItem(ID_EXPORT_ALL, MF_BYCOMMAND | nEnable);
    pPopup->TrackPopupMenu(TPM_LEFTALIGN | TPM_RIGHTBUTTON, point.x, point.y, this);
}

int CPlayerDlg::CheckedSection() {
    for (int i = 0; i < EXPORT_SECTIONS; ++i) {
        if (GetDlgItem(g_sections[i].nButton)->SendMessage(BM_GETCHECK) == BST_CHECKED)
            return i;
    }
    // None checked (after a failed load, say): the section the music starts with.
    return 0;
}

void CPlayerDlg::OnExportSection() {
    if (m_strMusicFile.IsEmpty())
        return;
    const int nSection = CheckedSection();
    CString strName = BASSMOD_MusicGetName();
    // A recording is offered under its own extension, and copied as it is unless the name
    // chosen asks for another format.
    BASSMODX_SECTIONINFO info;
    const CString strRecording =
        BASSMODX_GetSections(m_strMusicFile, &info) ? CString(info.recording) : CString();
    CString strFileName =
        strRecording.IsEmpty()
            ? ExportFileName(strName, m_strMusicFile, nSection, EXPORT_DEFAULT_FORMAT)
            : ExportFileNameAs(strName, m_strMusicFile, nSection, strRecording);

    const CString strFilter = ExportFilter();
    CFileDialog dlgFile(FALSE,
                        strRecording.IsEmpty() ? ExportFormatExtension(EXPORT_DEFAULT_FORMAT)
                                               : static_cast<LPCTSTR>(strRecording),
                        strFileName, OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY,
                        strFilter, this);
    if (dlgFile.DoModal() != IDOK)
        return;

    DWORD dwAsked = EXPORT_DEFAULT_FORMAT;
    const BOOL bAsked = ExportFormatFromFileName(dlgFile.GetPathName(), &dwAsked);
    const DWORD dwFormat = ExportFormatFor(strRecording, bAsked, dwAsked);
    CExportDlg dlgExport(m_strMusicFile, strName, this);
    dlgExport.AddSection(nSection, dlgFile.GetPathName(), dwFormat);
    RunExport(dlgExport);
}

void CPlayerDlg::OnExportAll() {
    if (m_strMusicFile.IsEmpty())
        return;
    // The sections, and whether the music is a recording, decide what the folder dialog
    // offers: a music whose sections cannot be read has nothing to write anywhere.
    BASSMODX_SECTIONINFO info;
    if (!BASSMODX_GetSections(m_strMusicFile, &info)) {
        const int nError = BASSMOD_ErrorGetCode();
        ShowExportError(
            "Failed to read the sections of the file:\n%s\n%s.\nError code is: %i", m_strMusicFile,
            ExportReadReason(m_strMusicFile, nError, BASSMODX_ErrorGetSystemCode()), nError);
        return;
    }
    CFolderPickerDialog dlgFolder(nullptr, 0, this);
    dlgFolder.m_ofn.lpstrTitle = "Export All Sections to a Folder";
    // The type chosen is the one every section is written in; a recording's own bytes, as
    // they are, unless another is chosen.
    const CString strFilter = ExportAllFilter(info.recording);
    dlgFolder.m_ofn.lpstrFilter = strFilter;
    if (dlgFolder.DoModal() != IDOK)
        return;
    const DWORD dwFormat = ExportAllFilterFormat(info.recording, dlgFolder.m_ofn.nFilterIndex);

    CString strName = BASSMOD_MusicGetName();
    std::string strFolder = dlgFolder.GetPathName().Str();
    if (strFolder.empty() || strFolder.back() != '/')
        strFolder += '/';
    CExportDlg dlgExport(m_strMusicFile, strName, this);
    for (int i = 0; i < EXPORT_SECTIONS; ++i) {
        const WORD wOrder = ExportSectionOrder(i);
        if (wOrder >= BASSMODX_SECTIONS || !info.sections[wOrder].present)
            continue;
        CString strFile = ExportFileNameFor(strName, m_strMusicFile, i, dwFormat, info.recording);
        dlgExport.AddSection(i, (strFolder + strFile.Str()).c_str(), dwFormat);
    }
    RunExport(dlgExport);
}

namespace {

// The folder of a file, and its name alone.
std::string FolderOf(LPCTSTR pszFile) {
    std::string strFile = pszFile;
    const std::size_t nSlash = strFile.rfind('/');
    return nSlash == std::string::npos ? std::string(".")
           : nSlash == 0               ? std::string("/")
                                       : strFile.substr(0, nSlash);
}

std::string NameOf(LPCTSTR pszFile) {
    std::string strFile = pszFile;
    const std::size_t nSlash = strFile.rfind('/');
    return nSlash == std::string::npos ? strFile : strFile.substr(nSlash + 1);
}

// The names of files nFrom to nTo - 1, a line each.
std::string NameLines(const CExportDlg& dlgExport, size_t nFrom, size_t nTo) {
    std::string strLines;
    for (size_t i = nFrom; i < nTo; ++i) {
        if (!strLines.empty())
            strLines += '\n';
        strLines += NameOf(dlgExport.GetFile(i));
    }
    return strLines;
}

// What an export that ended (nResult, DoModal's) left: the files written whole and where, and
// after a cancel or a failure the ones that were not. Empty after a failure that wrote nothing.
std::string ExportReport(const CExportDlg& dlgExport, INT_PTR nResult) {
    const size_t nFiles = dlgExport.GetFileCount();
    const size_t nWritten = nResult == IDOK ? nFiles : dlgExport.GetWrittenCount();
    if (nFiles == 0)
        return std::string();
    const std::string strFolder = FolderOf(dlgExport.GetFile(0));
    std::string strReport;
    if (nResult == IDOK) {
        if (nFiles == 1)
            return "Exported to the file:\n" + std::string(dlgExport.GetFile(0));
        return "Exported " + std::to_string(nFiles) + " files to the folder:\n" + strFolder +
               "\n\n" + NameLines(dlgExport, 0, nFiles);
    }
    if (nWritten == 0)
        return nResult == IDCANCEL ? "The export was cancelled: no file was written." : "";
    strReport = nResult == IDCANCEL ? "The export was cancelled." : "";
    strReport += (strReport.empty() ? "" : "\n") + std::string("Written whole, in the folder ") +
                 strFolder + ":\n" + NameLines(dlgExport, 0, nWritten);
    strReport += "\n\nNot written:\n" + NameLines(dlgExport, nWritten, nFiles);
    return strReport;
}

} // namespace

void CPlayerDlg::RunExport(CExportDlg& dlgExport) {
    const INT_PTR nResult = dlgExport.DoModal();
    // The user is told what is on the disk now: what was written, and where.
    const std::string strReport = ExportReport(dlgExport, nResult);
    if (nResult != IDABORT) {
        if (!strReport.empty())
            AfxMessageBox(strReport.c_str(), MB_ICONINFORMATION);
        return;
    }
    const int nError = dlgExport.m_nError;
    // A music that went from under the window since it was opened cannot be read.
    CString strWhy = nError == BASS_ERROR_FILEOPEN || nError == BASS_ERROR_FORMAT
                         ? ExportReadReason(m_strMusicFile, nError, dlgExport.m_nSystemError)
                         : ExportWriteReason(dlgExport.m_strFailedFile, dlgExport.m_dwFailedFormat,
                                             nError, dlgExport.m_nSystemError);
    ShowExportError("Failed to export to the file:\n%s\n%s.\nError code is: %i",
                    dlgExport.m_strFailedFile, strWhy, nError);
    if (!strReport.empty())
        AfxMessageBox(strReport.c_str(), MB_ICONINFORMATION);
}

// The file's name is shown as it is, in a box of plain text. The reason starts a sentence.
void CPlayerDlg::ShowExportError(LPCTSTR pszFormat, LPCTSTR pszFile, LPCTSTR pszWhy, int nError) {
    std::string strWhy = pszWhy;
    if (!strWhy.empty() && strWhy[0] >= 'a' && strWhy[0] <= 'z')
        strWhy[0] = char(strWhy[0] - 'a' + 'A');
    std::string strMessage(std::char_traits<char>::length(pszFile) + strWhy.size() + 100, '\0');
    int nLength =
        snprintf(strMessage.data(), strMessage.size(), pszFormat, pszFile, strWhy.c_str(), nError);
    strMessage.resize(size_t(nLength > 0 ? nLength : 0));
    AfxMessageBox(strMessage.c_str());
}
