// The player's command line: a window's start with a file, or one of the modes that show no
// window (export of sections to audio files, the table of sections).
#ifndef TUNVANE_PLAYERCMDLINE_H
#define TUNVANE_PLAYERCMDLINE_H

#include "afxwin.h"

#include "playback/export.h"

class CPlayerCommandLineInfo : public CCommandLineInfo {
public:
    CPlayerCommandLineInfo();

    void ParseParam(LPCTSTR pszParam, BOOL bFlag, BOOL bLast) override;
    // After ParseCommandLine: judges what only the whole line shows (the music file, the
    // options that go together) and fills in the format. FALSE with m_strError set.
    BOOL CheckCommandLine();

    enum { ModeWindow, ModeExport, ModeSections } m_nMode;
    CString m_strError; // the first usage error

    CString m_strMusic; // the music file as given (m_strFileName: as an absolute path)
    int m_nMusicFiles;

    // --export
    int m_anSections[EXPORT_SECTIONS]; // section indexes in the order named, each once
    int m_nSections;                   // 0: every section the music has
    DWORD m_dwLoops;
    float m_fFade;
    DWORD m_dwFormat;
    BOOL m_bFormatGiven;
    DWORD m_dwRate;
    DWORD m_dwBits;      // 0: the format's own; 16, 24 or BASSMODX_BITS_FLOAT, dithered at 16
    CString m_strOutput; // "-": standard output
    CString m_strDir;
    BOOL m_bForce; // an existing file may be replaced

    // --sections
    BOOL m_bJson;

protected:
    void SetError(const std::string& strError);
    void TakeValue(const std::string& strOption, const std::string& strValue);
    void SetMode(int nMode, const std::string& strOption);
    // Keeps the first option of each mode, judged once the mode is known.
    void NoteOption(const std::string& strOption, int nMode);

    std::string m_strPending; // the option whose value comes next
    std::string m_strExportOption;
    std::string m_strSectionsOption;
};

// What the modes print (playback/commandline.cpp). A name from a music file shown on a
// terminal: control characters become '?', so that it cannot steer the terminal.
CString CmdLinePrintable(LPCTSTR pszText);
// A JSON string, quotes included: control characters escaped, and bytes that are not UTF-8
// replaced by U+FFFD, so that any name gives valid JSON.
CString CmdLineJsonString(LPCTSTR pszText);
// Seconds as m:ss.mmm.
CString CmdLineTime(double dSeconds);

#endif
