// Taking sections away as audio files: names, file names, formats and defaults.
#include "playback/export.h"

#include "playback/sections.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

// The library's table of formats, read once: each row's extensions apart, the first the one
// written.
struct FORMATROW {
    BASSMODX_FORMATINFO info;
    std::vector<std::string> astrExtensions;
};

// The rows are built on the first call, which the language makes safe for several threads at once,
// and never change afterwards. So the row pointers from FindFormat and the extension pointers
// handed out by ExportFormatExtension stay valid while the program runs.
const std::vector<FORMATROW>& Formats() {
    static const std::vector<FORMATROW> rows = [] {
        std::vector<FORMATROW> out;
        BASSMODX_FORMATINFO info;
        // The library ends the table by refusing an index. A row's place in the vector is its
        // format number, so no row may be skipped or reordered here.
        for (DWORD i = 0; BASSMODX_GetExportFormat(i, &info); ++i) {
            FORMATROW row{info, {}};
            std::string strWord;
            // The loop has no condition because the terminating null must also pass through the
            // body: it closes the last word before the break. "ogg oga" gives "ogg" at the blank
            // and "oga" at the null. Repeated blanks add no empty word, and a null list leaves the
            // row without extensions.
            for (LPCTSTR p = info.extensions ? info.extensions : "";; ++p) {
                if (*p && *p != ' ') {
                    strWord += *p;
                    continue;
                }
                if (!strWord.empty())
                    row.astrExtensions.push_back(strWord);
                strWord.clear();
                if (!*p)
                    break;
            }
            out.push_back(row);
        }
        return out;
    }();
    return rows;
}

const FORMATROW* FindFormat(DWORD dwFormat) {
    const std::vector<FORMATROW>& rows = Formats();
    return dwFormat < rows.size() ? &rows[dwFormat] : nullptr;
}

// A file name holds at most 255 bytes; the rest of an export's name takes fewer than 40.
const std::size_t MAX_MUSIC_NAME = 200;

// Only ASCII letters are folded, whatever the locale; other bytes must match exactly. Strings of
// different lengths part at the shorter one's null, so neither is read past its end.
bool EqualNoCase(LPCTSTR pszA, LPCTSTR pszB) {
    for (;; ++pszA, ++pszB) {
        char a = *pszA, b = *pszB;
        if (a >= 'A' && a <= 'Z')
            a = char(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = char(b - 'A' + 'a');
        if (a != b)
            return false;
        if (!a)
            return true;
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// What FAT, exFAT and Windows refuse in a name, beside the controls: phones and USB sticks,
// where these files go, take names by those rules.
bool IsRefused(unsigned char c) {
    // The parameter is unsigned so that UTF-8 bytes from 0x80 up are not taken for negative
    // values, which would fall below 0x20 and be refused. The null byte is caught by the first
    // test, before strchr could match it to its own terminator.
    return c < 0x20 || c == 0x7F || std::strchr("<>:\"/\\|?*", c) != nullptr;
}

// The names Windows keeps for devices, whatever follows them after a dot.
bool IsReserved(std::string strStem) {
    // Trailing blanks do not make a device's name an ordinary one: "con " is compared as "CON".
    // The string is a copy, so the caller's text keeps its case and blanks.
    while (!strStem.empty() && IsBlank(strStem.back()))
        strStem.pop_back();
    for (char& c : strStem)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    if (strStem == "CON" || strStem == "PRN" || strStem == "AUX" || strStem == "NUL")
        return true;
    // Exactly four characters with a digit from 1 to 9: "com1" is reserved, "COM0" and "COM10" are
    // not.
    return strStem.size() == 4 &&
           (strStem.compare(0, 3, "COM") == 0 || strStem.compare(0, 3, "LPT") == 0) &&
           strStem[3] >= '1' && strStem[3] <= '9';
}

// Characters that the file systems of removable media refuse become '_'; blanks and dots at
// the start, blanks and dots at the end go; a device's name gets a '_'. Cut on a character's
// boundary.
std::string Sanitized(const std::string& strName) {
    std::string strOut;
    for (std::size_t i = 0; i < strName.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(strName[i]);
        // The C1 controls as UTF-8 (U+0080 to U+009F) are controls too.
        if (c == 0xC2 && i + 1 < strName.size() &&
            (static_cast<unsigned char>(strName[i + 1]) & 0xE0) == 0x80) {
            // The second byte is consumed too, so the pair becomes a single '_' and no stray
            // continuation byte is left. The mask accepts 0x80 to 0x9F only: C2 85 is replaced,
            // while C2 A0, a no-break space, is kept.
            ++i;
            c = '_';
        }
        // This comes before the test for leading blanks. A tab counts as a control and is already
        // '_' by then, so what the next test drops is leading spaces and dots.
        if (IsRefused(c))
            c = '_';
        if (strOut.empty() && (c == '.' || IsBlank(char(c))))
            continue;
        strOut += char(c);
    }
    // strOut[nEnd] is the first byte to be cut off. While it is a UTF-8 continuation byte, the cut
    // moves back, so that the whole character goes. With a two-byte character at 199 and 200, byte
    // 200 is a continuation, the cut moves to 199, and 199 bytes remain.
    if (strOut.size() > MAX_MUSIC_NAME) {
        std::size_t nEnd = MAX_MUSIC_NAME;
        while (nEnd > 0 && (static_cast<unsigned char>(strOut[nEnd]) & 0xC0) == 0x80)
            --nEnd;
        strOut.resize(nEnd);
    }
    // Trimming the end has to follow the cut, which can leave a blank or a dot as the last
    // character.
    while (!strOut.empty() && (IsBlank(strOut.back()) || strOut.back() == '.'))
        strOut.pop_back();
    // Without a dot, find gives npos and the minimum makes the whole name the stem.
    const std::size_t nStem = std::min(strOut.find('.'), strOut.size());
    if (IsReserved(strOut.substr(0, nStem))) {
        // The '_' goes right after the device's name, ahead of any blanks before the dot: "nul
        // .mix" has a stem of 4 and an insertion point of 3, and becomes "nul_ .mix". This can
        // make the name one byte longer than MAX_MUSIC_NAME.
        std::size_t nEnd = nStem;
        while (nEnd > 0 && IsBlank(strOut[nEnd - 1]))
            --nEnd;
        strOut.insert(nEnd, 1, '_');
    }
    return strOut;
}

// Only the last extension goes: "/music/a.b.umx" gives "a.b". A dot in first place is no
// extension, so ".umx" stays whole. Null, or a path of slashes alone, gives an empty string.
std::string BaseName(LPCTSTR pszFile) {
    std::string strFile = pszFile ? pszFile : "";
    while (!strFile.empty() && strFile.back() == '/')
        strFile.pop_back();
    std::size_t nSlash = strFile.rfind('/');
    if (nSlash != std::string::npos)
        strFile.erase(0, nSlash + 1);
    std::size_t nDot = strFile.rfind('.');
    if (nDot != std::string::npos && nDot > 0)
        strFile.resize(nDot);
    return strFile;
}

} // namespace

LPCTSTR ExportSectionName(int nSection) {
    if (nSection < 0 || nSection >= EXPORT_SECTIONS)
        return nullptr;
    return g_sections[nSection].pszCaption;
}

WORD ExportSectionOrder(int nSection) {
    // The 0 returned for a bad index is no error mark, since 0 can also be an order; a caller who
    // must tell them apart checks the index first.
    if (nSection < 0 || nSection >= EXPORT_SECTIONS)
        return 0;
    return g_sections[nSection].wOrder;
}

int ExportFindSection(LPCTSTR pszSection) {
    if (!pszSection || !*pszSection)
        return -1;
    // A number is one digit and nothing after it: "3" gives index 2. Anything longer, such as
    // "12", is compared with the captions instead.
    if (pszSection[0] >= '1' && pszSection[0] <= '0' + EXPORT_SECTIONS && !pszSection[1])
        return pszSection[0] - '1';
    for (int i = 0; i < EXPORT_SECTIONS; ++i)
        if (EqualNoCase(pszSection, g_sections[i].pszCaption))
            return i;
    return -1;
}

BOOL ExportFormatFromName(LPCTSTR pszFormat, DWORD* pdwFormat) {
    if (!pszFormat || !pdwFormat)
        return FALSE;
    // Every extension of a row counts, not just the one written, and the first row that has it
    // wins. The row's index is the format number.
    const std::vector<FORMATROW>& rows = Formats();
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (const std::string& strExtension : rows[i].astrExtensions)
            if (EqualNoCase(pszFormat, strExtension.c_str())) {
                *pdwFormat = DWORD(i);
                return TRUE;
            }
    return FALSE;
}

BOOL ExportFormatFromFileName(LPCTSTR pszFileName, DWORD* pdwFormat) {
    if (!pszFileName)
        return FALSE;
    // The dot is looked for after the last slash only, so a dot in a folder's name, as in
    // "/a.b/song", is not taken for an extension. "song." passes an empty name on, which matches
    // nothing because the table holds no empty words.
    LPCTSTR pszSlash = std::strrchr(pszFileName, '/');
    LPCTSTR pszBase = pszSlash ? pszSlash + 1 : pszFileName;
    LPCTSTR pszDot = std::strrchr(pszBase, '.');
    // ".flac" alone is a hidden file's name, not an extension.
    if (!pszDot || pszDot == pszBase)
        return FALSE;
    return ExportFormatFromName(pszDot + 1, pdwFormat);
}

LPCTSTR ExportFormatExtension(DWORD dwFormat) {
    const FORMATROW* pRow = FindFormat(dwFormat);
    // The pointer is into the table's own string, so the caller neither frees it nor needs to copy
    // it.
    return pRow && !pRow->astrExtensions.empty() ? pRow->astrExtensions[0].c_str() : nullptr;
}

LPCTSTR ExportFormatName(DWORD dwFormat) {
    const FORMATROW* pRow = FindFormat(dwFormat);
    return pRow ? pRow->info.name : nullptr;
}

DWORD ExportFormatCount() {
    return DWORD(Formats().size());
}

BOOL ExportFormatInfo(DWORD dwFormat, BASSMODX_FORMATINFO* pInfo) {
    const FORMATROW* pRow = FindFormat(dwFormat);
    if (!pRow || !pInfo)
        return FALSE;
    *pInfo = pRow->info;
    return TRUE;
}

CString ExportFormatList(LPCTSTR pszBetween, LPCTSTR pszLast) {
    std::string strList;
    const DWORD nFormats = ExportFormatCount();
    for (DWORD i = 0; i < nFormats; ++i) {
        // The last separator is tested first, so a list of two uses pszLast alone. With four
        // formats, pszBetween goes before the second and third and pszLast before the fourth.
        if (i > 0)
            strList += i + 1 == nFormats ? pszLast : pszBetween;
        strList += ExportFormatExtension(i);
    }
    return CString(strList);
}

CString ExportFilter() {
    // The default type first: the one a dialog opens with.
    std::string strFilter;
    const DWORD nFormats = ExportFormatCount();
    // The loop runs over dialog positions and lets ExportFilterFormat choose the format for each.
    // The same function later turns the dialog's index back into a format, so the list shown and
    // the format written cannot drift apart.
    for (DWORD n = 0; n < nFormats; ++n) {
        const DWORD dwFormat = ExportFilterFormat(n + 1);
        const FORMATROW* pRow = FindFormat(dwFormat);
        strFilter += pRow->info.filter;
        strFilter += '|';
        // All the extensions of a row share one type, as in "*.ogg;*.oga", with the written one
        // first.
        for (std::size_t i = 0; i < pRow->astrExtensions.size(); ++i)
            strFilter += (i ? ";*." : "*.") + pRow->astrExtensions[i];
        strFilter += '|';
    }
    // Each type is a description and a pattern, each ended by '|'; the extra '|' ends the whole
    // list, as MFC's dialogs expect.
    return CString(strFilter + "|");
}

DWORD ExportFilterFormat(DWORD nFilterIndex) {
    const DWORD nFormats = ExportFormatCount();
    if (nFilterIndex < 1 || nFilterIndex > nFormats)
        return EXPORT_DEFAULT_FORMAT;
    if (nFilterIndex == 1)
        return EXPORT_DEFAULT_FORMAT;
    // The default has been moved to the front, so the formats numbered below it keep their order
    // and those from it on are shifted by one to step over it. If the default were number 1 of
    // four, indexes 1, 2, 3 and 4 would give formats 1, 0, 2 and 3.
    const DWORD n = nFilterIndex - 2; // the others in the table's order
    return n < EXPORT_DEFAULT_FORMAT ? n : n + 1;
}

CString ExportAllFilter(LPCTSTR pszRecording) {
    if (!pszRecording || !*pszRecording)
        return ExportFilter();
    // For "ogg" this makes "The recording as it is (*.ogg)|*.ogg|". The list's closing '|' comes
    // with ExportFilter's text, so none is added here. The extra type moves every other one down a
    // place, which ExportAllFilterFormat allows for.
    std::string strOwn = "The recording as it is (*.";
    strOwn += pszRecording;
    strOwn += ")|*.";
    strOwn += pszRecording;
    strOwn += '|';
    return CString(strOwn + ExportFilter().Str());
}

DWORD ExportAllFilterFormat(LPCTSTR pszRecording, DWORD nFilterIndex) {
    if (!pszRecording || !*pszRecording)
        return ExportFilterFormat(nFilterIndex);
    // With the recording's own type in front, the valid indexes run to the number of formats plus
    // one. Those outside, 0 included, mean the first type, a plain copy.
    if (nFilterIndex <= 1 || nFilterIndex > ExportFormatCount() + 1)
        return BASSMODX_FORMAT_AS_IS;
    // Less one, the index fits ExportFilter's numbering again. ExportFormatFor still has a say:
    // the Ogg type chosen for a recording that is "ogg" becomes a copy, not a new encoding.
    return ExportFormatFor(pszRecording, TRUE, ExportFilterFormat(nFilterIndex - 1));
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
    // A format number outside the table has a null extension, for which ExportFileNameAs returns
    // an empty name.
    return ExportFileNameAs(pszMusicName, pszMusicFile, nSection, ExportFormatExtension(dwFormat));
}

DWORD ExportFormatFor(LPCTSTR pszRecording, BOOL bAsked, DWORD dwAsked) {
    if (!pszRecording || !*pszRecording)
        return bAsked ? dwAsked : EXPORT_DEFAULT_FORMAT;
    DWORD dwOwn = 0;
    // Without a request dwAsked is not looked at, and dwOwn is compared only after the lookup has
    // set it. A recording whose extension is in no row of the table is copied when nothing was
    // asked and otherwise written in the format asked.
    if (!bAsked || (ExportFormatFromName(pszRecording, &dwOwn) && dwOwn == dwAsked))
        return BASSMODX_FORMAT_AS_IS;
    return dwAsked;
}

CString ExportFileNameFor(LPCTSTR pszMusicName, LPCTSTR pszMusicFile, int nSection, DWORD dwFormat,
                          LPCTSTR pszRecording) {
    if (dwFormat == BASSMODX_FORMAT_AS_IS)
        return ExportFileNameAs(pszMusicName, pszMusicFile, nSection, pszRecording);
    return ExportFileName(pszMusicName, pszMusicFile, nSection, dwFormat);
}

CString ExportFileNameAs(LPCTSTR pszMusicName, LPCTSTR pszMusicFile, int nSection,
                         LPCTSTR pszExtension) {
    LPCTSTR pszSection = ExportSectionName(nSection);
    // An empty result means that no name could be made, from a bad section index or a missing
    // extension.
    if (!pszSection || !pszExtension || !*pszExtension)
        return CString();
    std::string strFile = ExportSafeMusicName(pszMusicName, pszMusicFile).Str();
    strFile += " - ";
    // The number is a single character, which holds for up to nine sections.
    strFile += char('1' + nSection);
    strFile += ' ';
    strFile += pszSection;
    strFile += '.';
    strFile += pszExtension;
    return CString(strFile);
}

namespace {

// The result is wording for a message, not a path to open: a bare "song.flac" gives "the current
// folder". "/song.flac" gives "/", since cutting at the slash would leave nothing.
std::string FolderOf(LPCTSTR pszPath) {
    std::string strPath = pszPath ? pszPath : "";
    std::size_t nSlash = strPath.rfind('/');
    if (nSlash == std::string::npos)
        return "the current folder";
    return nSlash == 0 ? "/" : strPath.substr(0, nSlash);
}

// The system's own words for what the program has none of its own for.
std::string SystemWords(int nSystemError) {
    std::string strText = std::generic_category().message(nSystemError);
    // The text is put in the middle of a sentence, so its capital is lowered: "No such device"
    // becomes "no such device". A second capital right after the first suggests an abbreviation,
    // which is left alone.
    if (!strText.empty() && strText[0] >= 'A' && strText[0] <= 'Z' &&
        !(strText.size() > 1 && strText[1] >= 'A' && strText[1] <= 'Z'))
        strText[0] = char(strText[0] - 'A' + 'a');
    return strText;
}

} // namespace

CString ExportReadReason(LPCTSTR pszFile, int nError, int nSystemError) {
    std::string strWhy;
    if (nError == BASS_ERROR_FORMAT) {
        std::error_code error;
        // The overload with an error code does not throw. If the size cannot be read, it returns a
        // huge value and sets the error, so the file is not called empty and the general wording
        // is used.
        if (pszFile && std::filesystem::file_size(pszFile, error) == 0 && !error)
            strWhy = "it is empty";
        else
            strWhy = "it is not music Tunvane can play (a UMX package of MOD, S3M, XM or IT "
                     "music, or of an Ogg Vorbis, MP3, MP2 or WAV recording)";
    } else if (nError == BASS_ERROR_MEM) {
        strWhy = "it is larger than 512 MiB, or memory ran out";
    } else if (nError == BASS_ERROR_FILEOPEN) {
        switch (nSystemError) {
        case ENOENT:
            strWhy = "it does not exist";
            break;
        case EACCES:
        case EPERM:
            strWhy = "no permission to read it";
            break;
        case EISDIR:
            strWhy = "it is a folder";
            break;
        case ESPIPE:
            strWhy = "it is not a regular file";
            break;
        case ENOTDIR:
            strWhy = "a part of its path is not a folder";
            break;
        // Zero means that no system cause was recorded. Left to the default case, the system's
        // text for 0 would speak of success.
        case 0:
            strWhy = "it cannot be read";
            break;
        default:
            strWhy = SystemWords(nSystemError);
        }
    } else {
        strWhy = "it cannot be read";
    }
    return CString(strWhy);
}

CString ExportWriteReason(LPCTSTR pszTarget, DWORD dwFormat, int nError, int nSystemError) {
    LPCTSTR pszName = ExportFormatName(dwFormat);
    // The fallback word has to fit the sentences below: "this build cannot write these files".
    const std::string strFormat = pszName ? pszName : "these";
    if (nError == BASS_ERROR_NOTAVAIL)
        return CString("this build cannot write " + strFormat + " files");
    if (nError == BASS_ERROR_POSITION)
        return CString("the music has no such section");
    if (nError == BASS_ERROR_MEM)
        return CString("memory ran out");
    // The system's cause is consulted only when the target could not be created or written under
    // BASS_ERROR_CREATE; the library's other codes are answered before this point, whatever
    // nSystemError holds.
    if (nError != BASS_ERROR_CREATE)
        return CString("it could not be written");
    const std::string strFolder = FolderOf(pszTarget);
    switch (nSystemError) {
    case ENOSPC:
#ifdef EDQUOT
    // A used-up quota reads as a full disk. The guard is there because not every system defines
    // this code.
    case EDQUOT:
#endif
        return CString("the disk is full");
    case EFBIG:
        return CString("it would be larger than the system lets a file be (a file-size limit)");
    case EACCES:
    case EPERM:
        return CString("no permission to write in " + strFolder);
    case EROFS:
        return CString(strFolder + " is on a disk that is read-only");
    case ENOENT:
        return CString("the folder " + strFolder + " does not exist");
    case ENOTDIR:
        return CString("a part of the path " + strFolder + " is not a folder");
    case EISDIR:
        return CString("it is a folder");
    // The braces are needed: without them the later case labels would jump past the initialised
    // variables, which C++ does not allow.
    case ESPIPE: {
        std::string strStreams;
        const DWORD nFormats = ExportFormatCount();
        int nStreams = 0;
        for (DWORD i = 0; i < nFormats; ++i)
            if (FindFormat(i)->info.stream)
                ++nStreams;
        // The streamable formats were counted first so that this pass knows which is the last.
        // After n++ the counter is the current format's position from 1, so three names are joined
        // as "A, B and C".
        for (DWORD i = 0, n = 0; i < nFormats; ++i) {
            if (!FindFormat(i)->info.stream)
                continue;
            if (n++ > 0)
                strStreams += int(n) == nStreams ? " and " : ", ";
            strStreams += FindFormat(i)->info.name;
        }
        return CString(strFormat + " needs a file it can seek in, and this is a pipe: " +
                       strStreams + " can be written to one");
    }
    case EPIPE:
        return CString("the program reading it has closed it");
    case ENXIO:
        return CString("nothing takes what is written to it");
    case ENAMETOOLONG:
        return CString("the name is too long");
    case ELOOP:
        return CString("its symbolic links go round in a loop");
    case EIO:
        return CString("the disk could not be written (an input/output error)");
    default:
        return CString(SystemWords(nSystemError));
    }
}

void ExportDefaultSettings(BASSMODX_EXPORT* pExport, int nSection, LPCTSTR pszMusicName) {
    // Everything is cleared first, so a field not set below is zero or null. It also wipes what
    // the caller had set: changes to the defaults belong after this call.
    std::memset(pExport, 0, sizeof *pExport);
    pExport->order = ExportSectionOrder(nSection);
    // The format's own depth, undithered: the player's sound as it renders it.
    pExport->bits = 0;
    pExport->dither = FALSE;
    pExport->loops = EXPORT_DEFAULT_LOOPS;
    pExport->fade = EXPORT_DEFAULT_FADE;
    pExport->format = EXPORT_DEFAULT_FORMAT;
    pExport->freq = EXPORT_DEFAULT_RATE;
    // The title points into the sections' table, while the album is the caller's own string. A
    // section index out of range leaves the title null and the order 0.
    pExport->title = ExportSectionName(nSection);
    pExport->album = pszMusicName;
    // Tracks count from 1, so the tag agrees with the number in the file name made by
    // ExportFileNameAs.
    pExport->track = DWORD(nSection + 1);
}
