// Taking sections away as audio files: names, file names, formats and defaults.
#include "playback/export.h"

#include <cstring>
#include <string>

namespace {

// Turns a section index, a format and a music's name into what an export needs: a file name and
// filled-in settings. Two constant tables drive the lookups, one from index to section name and
// play order, the other between format names and the library's format codes. ExportFileName joins
// the cleaned music name with the table entries, and ExportDefaultSettings fills the library's
// structure from the same section table. Nothing here changes shared state, so the functions can
// be called in any order.
struct SECTIONENTRY {
    LPCTSTR pszName;
    WORD wOrder;
};

// The buttons from the top, and the order each plays (as the section buttons do).
const SECTIONENTRY g_sections[EXPORT_SECTIONS] = {
    {"Ambient", 0}, {"Death", 1},        {"Ambient #2", 2},
    {"Combat", 3},  {"Conversation", 4}, {"Outro", 5},
};

struct FORMATENTRY {
    LPCTSTR pszName;
    DWORD dwFormat;
};

// The first name of each format is its extension.
const FORMATENTRY g_formats[] = {
    {"wav", BASSMODX_FORMAT_WAV}, {"flac", BASSMODX_FORMAT_FLAC}, {"ogg", BASSMODX_FORMAT_OGG},
    {"mp3", BASSMODX_FORMAT_MP3}, {"wave", BASSMODX_FORMAT_WAV},  {"oga", BASSMODX_FORMAT_OGG},
};

// A file name holds at most 255 bytes; the rest of an export's name takes fewer than 40.
const std::size_t MAX_MUSIC_NAME = 200;

bool EqualNoCase(LPCTSTR pszA, LPCTSTR pszB) {
    for (;; ++pszA, ++pszB) {
        char a = *pszA, b = *pszB;
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
        // Both characters are equal here, so one terminator means both strings ended; a shorter
        // string already differed above, before either pointer could pass its end.
        if (!a)
            return true;
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Slashes and control characters become '_'; blanks and dots at the start, blanks at the end
// go. Cut on a character's boundary.
std::string Sanitized(const std::string& strName) {
    std::string strOut;
    for (std::size_t i = 0; i < strName.size(); ++i) {
        // Unsigned, or UTF-8 bytes from 0x80 up could be negative and count as control characters
        // below.
        unsigned char c = static_cast<unsigned char>(strName[i]);
        // The C1 controls as UTF-8 (U+0080 to U+009F) are controls too.
        if (c == 0xC2 && i + 1 < strName.size() &&
            (static_cast<unsigned char>(strName[i + 1]) & 0xE0) == 0x80) {
            ++i;
            c = '_';
        }
        if (c == '/' || c < 0x20 || c == 0x7F)
            c = '_';
        // Tests the output, not the index, so a whole leading run goes: " ..a" becomes "a".
        if (strOut.empty() && (c == '.' || IsBlank(char(c))))
            continue;
        strOut += char(c);
    }
    if (strOut.size() > MAX_MUSIC_NAME) {
        std::size_t nEnd = MAX_MUSIC_NAME;
        // strOut[nEnd] is the first byte cut off. If a two-byte character fills 199 and 200, byte
        // 200 is a continuation byte, so nEnd drops to 199 and the whole character goes.
        while (nEnd > 0 && (static_cast<unsigned char>(strOut[nEnd]) & 0xC0) == 0x80)
            --nEnd;
        strOut.resize(nEnd);
    }
    // Runs after the cut, which can leave a blank at the end.
    while (!strOut.empty() && IsBlank(strOut.back()))
        strOut.pop_back();
    return strOut;
}

std::string BaseName(LPCTSTR pszFile) {
    std::string strFile = pszFile ? pszFile : "";
    // Without this, "/a/b/" would leave nothing after its last slash instead of "b".
    while (!strFile.empty() && strFile.back() == '/')
        strFile.pop_back();
    std::size_t nSlash = strFile.rfind('/');
    if (nSlash != std::string::npos)
        strFile.erase(0, nSlash + 1);
    std::size_t nDot = strFile.rfind('.');
    // Only the last extension goes, and a leading dot is no extension: "a.b.umx" gives "a.b",
    // ".umx" stays.
    if (nDot != std::string::npos && nDot > 0)
        strFile.resize(nDot);
    return strFile;
}

} // namespace

LPCTSTR ExportSectionName(int nSection) {
    if (nSection < 0 || nSection >= EXPORT_SECTIONS)
        return nullptr;
    return g_sections[nSection].pszName;
}

WORD ExportSectionOrder(int nSection) {
    // 0 is also a valid order, so only ExportSectionName's null tells a bad index apart.
    if (nSection < 0 || nSection >= EXPORT_SECTIONS)
        return 0;
    return g_sections[nSection].wOrder;
}

int ExportFindSection(LPCTSTR pszSection) {
    if (!pszSection || !*pszSection)
        return -1;
    // One digit only, so this holds for up to nine sections: "3" gives 2, while "12" is looked up
    // as a name.
    if (pszSection[0] >= '1' && pszSection[0] <= '0' + EXPORT_SECTIONS && !pszSection[1])
        return pszSection[0] - '1';
    for (int i = 0; i < EXPORT_SECTIONS; ++i)
        if (EqualNoCase(pszSection, g_sections[i].pszName))
            return i;
    return -1;
}

BOOL ExportFormatFromName(LPCTSTR pszFormat, DWORD* pdwFormat) {
    if (!pszFormat || !pdwFormat)
        return FALSE;
    for (const FORMATENTRY& entry : g_formats)
        if (EqualNoCase(pszFormat, entry.pszName)) {
            *pdwFormat = entry.dwFormat;
            return TRUE;
        }
    return FALSE;
}

BOOL ExportFormatFromFileName(LPCTSTR pszFileName, DWORD* pdwFormat) {
    if (!pszFileName)
        return FALSE;
    // The folders are skipped first, so the dot in "/a.b/song" is not taken for an extension.
    LPCTSTR pszSlash = std::strrchr(pszFileName, '/');
    LPCTSTR pszBase = pszSlash ? pszSlash + 1 : pszFileName;
    LPCTSTR pszDot = std::strrchr(pszBase, '.');
    // ".flac" alone is a hidden file's name, not an extension.
    if (!pszDot || pszDot == pszBase)
        return FALSE;
    return ExportFormatFromName(pszDot + 1, pdwFormat);
}

LPCTSTR ExportFormatExtension(DWORD dwFormat) {
    for (const FORMATENTRY& entry : g_formats)
        if (entry.dwFormat == dwFormat)
            return entry.pszName;
    return nullptr;
}

CString ExportSafeMusicName(LPCTSTR pszMusicName, LPCTSTR pszMusicFile) {
    std::string strName = Sanitized(pszMusicName ? pszMusicName : "");
    if (strName.empty())
        strName = Sanitized(BaseName(pszMusicFile));
    if (strName.empty())
        strName = "Music";
    return CString(strName);
}

CString ExportFileName(LPCTSTR pszMusicName, LPCTSTR pszMusicFile, int nSection, DWORD dwFormat) {
    LPCTSTR pszSection = ExportSectionName(nSection);
    LPCTSTR pszExtension = ExportFormatExtension(dwFormat);
    if (!pszSection || !pszExtension)
        return CString();
    std::string strFile = ExportSafeMusicName(pszMusicName, pszMusicFile).Str();
    strFile += " - ";
    // Index 0 gives '1'; like ExportFindSection, this relies on single-digit section numbers.
    strFile += char('1' + nSection);
    strFile += ' ';
    strFile += pszSection;
    strFile += '.';
    strFile += pszExtension;
    return CString(strFile);
}

void ExportDefaultSettings(BASSMODX_EXPORT* pExport, int nSection, LPCTSTR pszMusicName) {
    // Members not set below stay zero; pExport must not be null.
    std::memset(pExport, 0, sizeof *pExport);
    pExport->order = ExportSectionOrder(nSection);
    pExport->loops = EXPORT_DEFAULT_LOOPS;
    pExport->fade = EXPORT_DEFAULT_FADE;
    pExport->format = EXPORT_DEFAULT_FORMAT;
    pExport->freq = 44100;
    pExport->title = ExportSectionName(nSection);
    pExport->album = pszMusicName;
    pExport->track = DWORD(nSection + 1);
}
