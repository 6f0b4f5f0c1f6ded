// The player's command line: its modes, their options and the values they take.
#include "app/PlayerCmdLine.h"

#include "playback/sections.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

// Turns the command line into the settings of one mode and judges them in two passes. ParseParam
// gets one parameter at a time and may hold an option in m_strPending until its value arrives;
// TakeValue checks and stores that value. CheckCommandLine runs once all parameters are in, for
// the rules that need the whole line. Errors do not stop the parsing: SetError keeps the first,
// and the final verdict is whether m_strError is empty.
const DWORD MAX_LOOPS = 100;
const float MAX_FADE = 600.0f; // ten minutes

// Takes plain digits from 0 to dwMax and leaves *pdwValue alone when it refuses. At most nine
// digits pass, so the largest number converted is 999999999, which fits 32 bits and cannot
// overflow strtoul.
BOOL ParseCount(const std::string& strValue, DWORD dwMax, DWORD* pdwValue) {
    if (strValue.empty() || strValue.size() > 9 ||
        strValue.find_first_not_of("0123456789") != std::string::npos)
        return FALSE;
    unsigned long nValue = std::strtoul(strValue.c_str(), nullptr, 10);
    if (nValue > dwMax)
        return FALSE;
    *pdwValue = DWORD(nValue);
    return TRUE;
}

// Accepts "5", "5." and ".5", but neither "." nor "1.2.3". The limit is compared as a double,
// before the rounding to float, and *pfValue is written just on success.
BOOL ParseSeconds(const std::string& strValue, float fMax, float* pfValue) {
    // Digits and one point only: no sign, exponent, "inf" or "nan".
    if (strValue.empty() || strValue.find_first_not_of("0123456789.") != std::string::npos ||
        strValue.find('.') != strValue.rfind('.') || strValue == ".")
        return FALSE;
    // strtod reports a range error through errno but does not reset it on success, so an older
    // error would otherwise refuse a good value.
    errno = 0;
    double dValue = std::strtod(strValue.c_str(), nullptr);
    if (errno != 0 || !std::isfinite(dValue) || dValue > fMax)
        return FALSE;
    *pfValue = float(dValue);
    return TRUE;
}

// Puts the dashes back for messages: "x" gives "-x", "loops" gives "--loops".
std::string OptionText(const std::string& strName) {
    return (strName.size() == 1 ? "-" : "--") + strName;
}

// Options that take a value, and the mode each belongs to.
struct OPTIONENTRY {
    LPCTSTR pszName;
    int nMode;
};

// ParseParam looks names up here to learn that a value follows. A new entry also needs its branch
// in TakeValue, which passes over a name it does not know without an error.
const OPTIONENTRY g_valueOptions[] = {
    {"section", CPlayerCommandLineInfo::ModeExport}, {"loops", CPlayerCommandLineInfo::ModeExport},
    {"fade", CPlayerCommandLineInfo::ModeExport},    {"format", CPlayerCommandLineInfo::ModeExport},
    {"output", CPlayerCommandLineInfo::ModeExport},  {"dir", CPlayerCommandLineInfo::ModeExport},
    {"rate", CPlayerCommandLineInfo::ModeExport},    {"bits", CPlayerCommandLineInfo::ModeExport},
};

// The rates the library renders at (its kMinFreq..kMaxFreq).
const DWORD MIN_RATE = 8000;
const DWORD MAX_RATE = 192000;

// The captions in table order, joined by commas, for the error about an unknown section.
std::string SectionList() {
    std::string strList;
    for (int i = 0; i < SECTION_COUNT; ++i) {
        strList += i == 0 ? "" : ", ";
        strList += g_sections[i].pszCaption;
    }
    return strList;
}

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string LowerCase(std::string strText) {
    for (char& c : strText)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return strText;
}

} // namespace

// The export defaults stand until an option replaces them. m_bFormatGiven tells a chosen format
// from the default one, which the name given to --output may still change.
CPlayerCommandLineInfo::CPlayerCommandLineInfo()
    : m_nMode(ModeWindow), m_nMusicFiles(0), m_anSections{}, m_nSections(0),
      m_dwLoops(EXPORT_DEFAULT_LOOPS), m_fFade(EXPORT_DEFAULT_FADE),
      m_dwFormat(EXPORT_DEFAULT_FORMAT), m_bFormatGiven(FALSE), m_dwRate(EXPORT_DEFAULT_RATE),
      m_dwBits(0), m_bForce(FALSE), m_bJson(FALSE) {}

// Later errors are dropped, so the order of the checks decides which message the user sees.
// Callers can therefore go on after an error without hiding its cause.
void CPlayerCommandLineInfo::SetError(const std::string& strError) {
    if (m_strError.IsEmpty())
        m_strError = CString(strError);
}

// ModeWindow means that no mode has been named yet. A second --export meets its own mode and
// counts as given twice; --sections after --export is a conflict.
void CPlayerCommandLineInfo::SetMode(int nMode, const std::string& strOption) {
    if (m_nMode != ModeWindow && m_nMode != nMode)
        SetError("--export and --sections cannot go together");
    else if (m_nMode == nMode)
        SetError(OptionText(strOption) + " given twice");
    m_nMode = decltype(m_nMode)(nMode);
}

// One option per mode is enough, since the message about a misplaced option names just the first.
void CPlayerCommandLineInfo::NoteOption(const std::string& strOption, int nMode) {
    std::string& strFirst = nMode == ModeExport ? m_strExportOption : m_strSectionsOption;
    if (strFirst.empty())
        strFirst = OptionText(strOption);
}

// Settles a pending option first, then sorts the parameter into music file, mode, switch or option
// with a value. Flags are handled here and not passed on to the base class; file names are.
void CPlayerCommandLineInfo::ParseParam(LPCTSTR pszParam, BOOL bFlag, BOOL bLast) {
    std::string strParam = pszParam ? pszParam : "";
    if (!m_strPending.empty()) {
        std::string strOption = m_strPending;
        m_strPending.clear();
        if (bFlag && !strParam.empty() &&
            strParam.find_first_not_of("0123456789.") == std::string::npos) {
            // A negative number ("-1"): a value, judged (and refused) by its range.
            TakeValue(strOption, "-" + strParam);
            return;
        }
        // After this error the flag is still parsed below as an option of its own, so in "--loops
        // --export" the mode is recognised all the same.
        if (bFlag) {
            // A value that starts with a dash goes after '=': --output=-x.flac
            SetError("option " + OptionText(strOption) + " needs a value");
        } else {
            TakeValue(strOption, strParam);
            return;
        }
    }
    if (!bFlag) {
        // Every file is counted but just the first is kept; CheckCommandLine refuses a count other
        // than one.
        ++m_nMusicFiles;
        if (m_nMusicFiles == 1)
            m_strMusic = CString(strParam);
        CCommandLineInfo::ParseParam(pszParam, bFlag, bLast);
        return;
    }

    std::string strName = strParam;
    std::string strValue;
    // Splits at the first '=', so "output=a=b" gives the value "a=b". Later tests look at nEquals
    // and not at strValue, because "--output=" does give a value, an empty one, which TakeValue
    // refuses.
    std::size_t nEquals = strParam.find('=');
    if (nEquals != std::string::npos) {
        strName = strParam.substr(0, nEquals);
        strValue = strParam.substr(nEquals + 1);
    }
    if (strName == "export" || strName == "sections") {
        if (nEquals != std::string::npos)
            SetError("option " + OptionText(strName) + " takes no value");
        SetMode(strName == "export" ? ModeExport : ModeSections, strName);
        return;
    }
    if (strName == "force") {
        if (nEquals != std::string::npos)
            SetError("option --force takes no value");
        NoteOption(strName, ModeExport);
        m_bForce = TRUE;
        return;
    }
    if (strName == "json") {
        if (nEquals != std::string::npos)
            SetError("option --json takes no value");
        NoteOption(strName, ModeSections);
        m_bJson = TRUE;
        return;
    }
    // Without '=', the value is the next parameter; when this one is the last, nothing can follow
    // and the error is set now.
    for (const OPTIONENTRY& option : g_valueOptions) {
        if (strName != option.pszName)
            continue;
        NoteOption(strName, option.nMode);
        if (nEquals != std::string::npos)
            TakeValue(strName, strValue);
        else if (bLast)
            SetError("option " + OptionText(strName) + " needs a value");
        else
            m_strPending = strName;
        return;
    }
    SetError("unknown option '" + OptionText(strName) + "'");
}

// Stores one value or sets an error that quotes it. A repeated --loops, --fade, --format, --rate
// or --bits replaces the earlier value, --section adds to a list, and --output and --dir refuse a
// second name.
void CPlayerCommandLineInfo::TakeValue(const std::string& strOption, const std::string& strValue) {
    if (strOption == "section") {
        int nSection = ExportFindSection(strValue.c_str());
        if (nSection < 0) {
            SetError("no section '" + strValue + "': 1 to " + std::to_string(SECTION_COUNT) +
                     " or " + SectionList());
            return;
        }
        // A section named again is ignored. This also bounds m_nSections: without it, repeats
        // would run past the end of m_anSections.
        for (int i = 0; i < m_nSections; ++i)
            if (m_anSections[i] == nSection)
                return;
        m_anSections[m_nSections++] = nSection;
    } else if (strOption == "loops") {
        if (!ParseCount(strValue, MAX_LOOPS, &m_dwLoops))
            SetError("--loops takes a whole number from 0 to " + std::to_string(MAX_LOOPS) +
                     ", not '" + strValue + "'");
    } else if (strOption == "fade") {
        if (!ParseSeconds(strValue, MAX_FADE, &m_fFade))
            SetError("--fade takes seconds from 0 to 600, not '" + strValue + "'");
    } else if (strOption == "format") {
        if (!ExportFormatFromName(strValue.c_str(), &m_dwFormat))
            SetError("--format takes " + ExportFormatList(", ", " or ").Str() + ", not '" +
                     strValue + "'");
        else
            m_bFormatGiven = TRUE;
    } else if (strOption == "rate") {
        // ParseCount knows just the upper limit, so "--rate 4000" is stored before the minimum
        // refuses it; the error set here makes CheckCommandLine return FALSE.
        if (!ParseCount(strValue, MAX_RATE, &m_dwRate) || m_dwRate < MIN_RATE)
            SetError("--rate takes a sample rate from " + std::to_string(MIN_RATE) + " to " +
                     std::to_string(MAX_RATE) + " Hz, not '" + strValue + "'");
    } else if (strOption == "bits") {
        const std::string strBits = LowerCase(strValue);
        // stoul sees nothing but "16" or "24" here, so it cannot throw.
        if (strBits == "16" || strBits == "24")
            m_dwBits = DWORD(std::stoul(strBits));
        else if (strBits == "float")
            m_dwBits = BASSMODX_BITS_FLOAT;
        else
            SetError("--bits takes 16, 24 or float, not '" + strValue + "'");
    } else if (strOption == "output" || strOption == "dir") {
        CString& strTarget = strOption == "output" ? m_strOutput : m_strDir;
        if (strValue.empty())
            SetError("--" + strOption + " needs a name");
        else if (!strTarget.IsEmpty())
            SetError("--" + strOption + " given twice");
        else
            strTarget = CString(strValue);
    }
}

BOOL CPlayerCommandLineInfo::CheckCommandLine() {
    // A window's start needs none of the checks below; a file is optional there.
    if (m_nMode == ModeWindow)
        return m_strError.IsEmpty();
    if (!m_strPending.empty()) {
        SetError("option " + OptionText(m_strPending) + " needs a value");
        m_strPending.clear();
    }
    // Each mode's options may come before the mode itself.
    if (m_nMode == ModeSections && !m_strExportOption.empty())
        SetError("option " + m_strExportOption + " belongs to --export");
    if (m_nMode == ModeExport && !m_strSectionsOption.empty())
        SetError("option " + m_strSectionsOption + " belongs to --sections");
    if (m_nMusicFiles == 0)
        SetError("no music file given");
    else if (m_nMusicFiles > 1)
        SetError("one music file at a time");
    else if (m_strFileName.IsEmpty())
        SetError(m_strMusic.IsEmpty() ? std::string("empty file name")
                                      : "not a local file: " + m_strMusic.Str());
    if (!m_strOutput.IsEmpty() && !m_strDir.IsEmpty())
        SetError("--output and --dir cannot go together");
    // With no --section, m_nSections is 0 and stands for every section, so that is refused as well
    // as two or more.
    if (!m_strOutput.IsEmpty() && m_nSections != 1)
        SetError("--output writes one section: name it with --section");
    DWORD dwNamed;
    // dwNamed is set just when the name tells a format. That format then replaces the default, or
    // must agree with --format; any other name leaves m_dwFormat as it was.
    if (!m_strOutput.IsEmpty() && ExportFormatFromFileName(m_strOutput, &dwNamed)) {
        if (!m_bFormatGiven)
            m_dwFormat = dwNamed;
        else if (dwNamed != m_dwFormat)
            SetError("--format " + std::string(ExportFormatExtension(m_dwFormat)) +
                     " contradicts --output " + m_strOutput.Str() + ", a " +
                     ExportFormatExtension(dwNamed) + " file's name");
    }
    BASSMODX_FORMATINFO format;
    // Comes after the step above because it needs the final format. A depth of 0 asks for nothing
    // and skips the test.
    if (m_dwBits != 0 && ExportFormatInfo(m_dwFormat, &format)) {
        // Translates the number into the flag to look for in format.depths: 24 becomes
        // BASSMODX_DEPTH_24, and the value left over is float.
        const DWORD dwDepth = m_dwBits == 16   ? BASSMODX_DEPTH_16
                              : m_dwBits == 24 ? BASSMODX_DEPTH_24
                                               : BASSMODX_DEPTH_FLOAT;
        const std::string strBits =
            m_dwBits == BASSMODX_BITS_FLOAT ? std::string("float") : std::to_string(m_dwBits);
        if (format.lossy)
            SetError("--bits is for lossless formats: " + std::string(format.name) +
                     " is lossy and has no bit depth");
        else if (!(format.depths & dwDepth))
            SetError("--bits " + strBits + " is not one " + format.name + " takes");
    }
    return m_strError.IsEmpty();
}
