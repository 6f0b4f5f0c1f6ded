// Taking sections away as audio files: what the window's menu and the command line share.
// The sections' names and numbers, an export's file name, its format and its defaults.
#ifndef TUNVANE_EXPORT_H
#define TUNVANE_EXPORT_H

#include "afxwin.h"

#include "playback/bassmodx.h"

// The sections are numbered 1 to EXPORT_SECTIONS in the buttons' order from the top (the
// sections' table, playback/sections.h); an index below is that number less one.
#define EXPORT_SECTIONS BASSMODX_SECTIONS

#define EXPORT_DEFAULT_LOOPS 2
#define EXPORT_DEFAULT_FADE 10.0f
#define EXPORT_DEFAULT_FORMAT BASSMODX_FORMAT_FLAC
#define EXPORT_DEFAULT_RATE 44100 // the player's own

// The section's name as its button shows it, without the mnemonic ("Ambient #2"); null for
// an index out of range.
LPCTSTR ExportSectionName(int nSection);
// The order the section's button plays.
WORD ExportSectionOrder(int nSection);
// A section as the user names it: its number ("3") or its name in any case ("ambient #2").
// The index, or -1 when it names none.
int ExportFindSection(LPCTSTR pszSection);

// The format a name stands for ("flac", "FLAC") or the one a file's extension names
// ("Gomorra.ogg"). FALSE when it names none; *pdwFormat is then left alone.
BOOL ExportFormatFromName(LPCTSTR pszFormat, DWORD* pdwFormat);
BOOL ExportFormatFromFileName(LPCTSTR pszFileName, DWORD* pdwFormat);
// The file extension of a format, without the dot ("flac"); null for none.
LPCTSTR ExportFormatExtension(DWORD dwFormat);
// The formats, all read from the library's table (BASSMODX_GetExportFormat): how many, a
// format's name as messages give it ("Ogg Vorbis"; null for none), its row.
DWORD ExportFormatCount();
LPCTSTR ExportFormatName(DWORD dwFormat);
BOOL ExportFormatInfo(DWORD dwFormat, BASSMODX_FORMATINFO* pInfo);
// The formats' extensions as a list: ExportFormatList(", ", " or ") is "wav, flac, ogg or mp3".
CString ExportFormatList(LPCTSTR pszBetween, LPCTSTR pszLast);
// A file dialog's filter of every format, the default's first, and the format of its n-th
// type (from 1, as the dialogs number them; the default for any other).
CString ExportFilter();
DWORD ExportFilterFormat(DWORD nFilterIndex);
// Export All's folder dialog: for a package's recording (its extension, as
// ExportFormatFor takes it) a type of its own bytes as they are comes first, the one the
// dialog opens with, then every format of ExportFilter(); for tracker music ("") that
// filter alone. And what its n-th type (from 1) writes, as ExportFormatFor decides it.
CString ExportAllFilter(LPCTSTR pszRecording);
DWORD ExportAllFilterFormat(LPCTSTR pszRecording, DWORD nFilterIndex);

// The music's name made fit to stand in a file name on any disk: the characters that FAT,
// exFAT or Windows refuse (<>:"/\|?* and controls) as '_', no leading dot or blank, no
// trailing dot or blank, a device's name (CON, NUL, COM1, ...) mended with a '_', at most a
// file name's length; the music file's base name when
// nothing is left of it, and "Music" when nothing is left of that either.
CString ExportSafeMusicName(LPCTSTR pszMusicName, LPCTSTR pszMusicFile);
// An export's file name: "<music name> - <n> <section>.<ext>", e.g. "Gomorra - 1 Ambient.flac".
CString ExportFileName(LPCTSTR pszMusicName, LPCTSTR pszMusicFile, int nSection, DWORD dwFormat);
// The same under an extension of its own ("ogg"): a recording's copied as it is.
CString ExportFileNameAs(LPCTSTR pszMusicName, LPCTSTR pszMusicFile, int nSection,
                         LPCTSTR pszExtension);
// The name of a section's file in the format an export writes (ExportFormatFor's): a copy
// of a package's recording (pszRecording, its extension) takes the recording's extension.
CString ExportFileNameFor(LPCTSTR pszMusicName, LPCTSTR pszMusicFile, int nSection, DWORD dwFormat,
                          LPCTSTR pszRecording);

// What a package's recording (BASSMODX_SECTIONINFO.recording: its extension) is exported as:
// its own bytes as they are (BASSMODX_FORMAT_AS_IS), unless a format was asked (bAsked) that
// is not its own, which is then written as any export is. For tracker music ("") the format
// asked, else the default.
DWORD ExportFormatFor(LPCTSTR pszRecording, BOOL bAsked, DWORD dwAsked);

// Why a music file could not be read, in words a person can act on ("it does not exist", "it
// is not music Tunvane can play (...)"), from the library's code and the system's cause
// (BASSMODX_ErrorGetSystemCode).
CString ExportReadReason(LPCTSTR pszFile, int nError, int nSystemError);
// Why a target could not be written, in words, naming the folder where the folder is the
// cause ("no permission to write in /m", "the disk is full"), from the library's code and the
// system's cause (BASSMODX_ErrorGetSystemCode, BASSMODX_ExportGetSystemError).
CString ExportWriteReason(LPCTSTR pszTarget, DWORD dwFormat, int nError, int nSystemError);

// The settings of one section's export with the defaults: tags from the names, the
// player's rate. The strings are pointed at, not copied: they must outlive the export.
void ExportDefaultSettings(BASSMODX_EXPORT* pExport, int nSection, LPCTSTR pszMusicName);

#endif
