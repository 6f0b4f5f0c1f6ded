// The modes without a window: sections of a music written to audio files, and the table of
// what each section is.
#include "app/PlayerApp.h"

#include "playback/bassmod.h"
#include "playback/bassmodx.h"
#include "playback/export.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

// Set by the console's handler, read by the export's poll.
volatile std::sig_atomic_t g_nCtrlEvent = -1;

// Only stores the event number, so no work is done in the handler itself; ExportOne notices the
// value at its next poll and cancels from there.
BOOL OnConsoleCtrl(DWORD dwCtrlType) {
    g_nCtrlEvent = std::sig_atomic_t(dwCtrlType);
    // TRUE reports the event as handled, so the process is not ended on the spot and the export
    // can be cancelled and freed in order.
    return TRUE;
}

// The exit code of a program ended by the signal behind the event, as shells report it.
int ExitCodeOfEvent(int nEvent) {
    // 2, 1 and 15 are the numbers of SIGINT, SIGHUP and SIGTERM, so Ctrl+C exits with 130, a
    // closed console with 129 and other events with 143.
    switch (nEvent) {
    case CTRL_C_EVENT:
        return 128 + 2;
    case CTRL_CLOSE_EVENT:
        return 128 + 1;
    default:
        return 128 + 15;
    }
}

// In milliseconds, as Sleep takes it: it bounds how long a finished export or a Ctrl+C waits to be
// noticed, and sets how often the bar is redrawn.
const DWORD POLL_INTERVAL = 50;
const int BAR_WIDTH = 30;

// One character of UTF-8 at pszText: its code point and its length in bytes, or -1 (and 1)
// for a byte that starts none.
long DecodeUtf8(const unsigned char* p, int* pnLength) {
    *pnLength = 1;
    if (p[0] < 0x80)
        return p[0];
    // The lead byte tells the length: 0xC0 and up is two bytes, 0xE0 three, 0xF0 four. A byte from
    // 0x80 to 0xBF is a continuation byte and gives 0, so it is refused as a start.
    int nLength = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : p[0] >= 0xC0 ? 2 : 0;
    if (nLength == 0 || p[0] > 0xF4)
        return -1;
    // Keeps the payload bits of the lead byte: the mask is 0x1F, 0x0F or 0x07 for two, three or
    // four bytes. For C3 A9, 0xC3 & 0x1F is 3, then (3 << 6) | 0x29 gives 0xE9.
    long nCode = p[0] & (0x3F >> (nLength - 1));
    for (int i = 1; i < nLength; ++i) {
        // This test also stops at the terminating zero, which is no continuation byte, so a
        // sequence cut off by the end of the text is never read past.
        if ((p[i] & 0xC0) != 0x80)
            return -1;
        nCode = (nCode << 6) | (p[i] & 0x3F);
    }
    // The smallest code point that needs each length, indexed by the length. C0 80 would decode to
    // 0, below 0x80, and is refused as an overlong form; surrogates and values above 0x10FFFF are
    // refused as well.
    static const long lowest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (nCode < lowest[nLength] || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF))
        return -1;
    *pnLength = nLength;
    return nCode;
}

// Covers the C0 controls, DEL and the C1 range 0x80 to 0x9F, which some terminals also act on. The
// -1 of DecodeUtf8 counts as a control here too, so a caller that treats broken bytes differently
// must test for a negative code first.
bool IsControl(long nCode) {
    return nCode < 0x20 || (nCode >= 0x7F && nCode <= 0x9F);
}

// An empty folder gives the bare name, which is relative to the current folder; joining with a
// slash regardless would point at the root. "out" and "out/" both give "out/name".
std::string JoinPath(const std::string& strDir, const std::string& strName) {
    if (strDir.empty())
        return strName;
    if (strDir.back() == '/')
        return strDir + strName;
    return strDir + "/" + strName;
}

// A target as the messages name it.
CString ShownTarget(const std::string& strTarget) {
    if (strTarget == "-")
        return CString("standard output");
    return CmdLinePrintable(strTarget.c_str());
}

// Redraws a single line: the leading \r goes back to its start and no newline is written, so
// whoever draws the bar must end the line before printing anything else to stderr.
void PrintBar(LPCTSTR pszName, float fShare) {
    if (fShare < 0)
        fShare = 0;
    if (fShare > 1)
        fShare = 1;
    // Adding a half rounds to the nearest cell: a share of 0.25 is 7.5 cells, so 8 are filled,
    // beside 25%. The clamping above keeps the count within 0 to BAR_WIDTH.
    int nFilled = int(fShare * BAR_WIDTH + 0.5f);
    char szBar[BAR_WIDTH + 1];
    for (int i = 0; i < BAR_WIDTH; ++i)
        szBar[i] = i < nFilled ? '#' : '.';
    szBar[BAR_WIDTH] = 0;
    std::fprintf(stderr, "\r[%s] %3d%%  %s", szBar, int(fShare * 100 + 0.5f), pszName);
    std::fflush(stderr);
}

} // namespace

// Makes text from a music or the command line fit for a terminal: each control character, newline
// and tab included, becomes one '?', so a name cannot move the cursor or start an escape sequence.
// Valid UTF-8 is copied unchanged, and null is treated as empty text.
CString CmdLinePrintable(LPCTSTR pszText) {
    std::string strOut;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pszText ? pszText : "");
    while (*p) {
        int nLength;
        long nCode = DecodeUtf8(p, &nLength);
        if (nCode < 0 || IsControl(nCode))
            strOut += '?';
        else
            strOut.append(reinterpret_cast<const char*>(p), std::size_t(nLength));
        p += nLength;
    }
    return CString(strOut);
}

// Returns the text with its surrounding quotes, so callers print it with a bare %s. The result is
// valid UTF-8 whatever bytes came in, since broken ones are replaced.
CString CmdLineJsonString(LPCTSTR pszText) {
    std::string strOut = "\"";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pszText ? pszText : "");
    while (*p) {
        int nLength;
        long nCode = DecodeUtf8(p, &nLength);
        // Has to come before the IsControl branch, which would also accept -1 and print it as a
        // huge hexadecimal number.
        if (nCode < 0) {
            strOut += "\\ufffd";
        } else if (nCode == '"') {
            strOut += "\\\"";
        } else if (nCode == '\\') {
            strOut += "\\\\";
        } else if (nCode == '\n') {
            strOut += "\\n";
        } else if (nCode == '\t') {
            strOut += "\\t";
        } else if (IsControl(nCode)) {
            // Control codes end at 0x9F, so four digits are enough: a backslash, the u, four
            // digits and the terminator take 7 of the 8 bytes.
            char szEscape[8];
            std::snprintf(szEscape, sizeof szEscape, "\\u%04lx", nCode);
            strOut += szEscape;
        } else {
            strOut.append(reinterpret_cast<const char*>(p), std::size_t(nLength));
        }
        p += nLength;
    }
    strOut += '"';
    return CString(strOut);
}

CString CmdLineTime(double dSeconds) {
    // Written as a negated comparison so that NaN, which fails every comparison, becomes 0 along
    // with negative times.
    if (!(dSeconds >= 0))
        dSeconds = 0;
    // Rounds once to whole milliseconds before splitting, so a carry reaches the seconds and
    // minutes: 83.9996 becomes 84000 and prints as 1:24.000. There is no hours field, so one hour
    // prints as 60:00.000.
    long long nMs = (long long)(dSeconds * 1000.0 + 0.5);
    char szTime[32];
    std::snprintf(szTime, sizeof szTime, "%lld:%02lld.%03lld", nMs / 60000, nMs / 1000 % 60,
                  nMs % 1000);
    return CString(szTime);
}

// Formats and their sample depths are taken from the export's table, so the help follows that
// table when a format is added or changed.
CString CPlayerApp::GetUsage(LPCTSTR pszProgram) {
    const std::string strProgram = pszProgram;
    const std::string strFormats = ExportFormatList("|", "|").Str();
    // What --bits each format takes, from the formats' table: "WAV 16, 24 or float, FLAC 16
    // or 24", and the lossy ones that take none.
    std::string strDepths, strLossy;
    for (DWORD i = 0; i < ExportFormatCount(); ++i) {
        BASSMODX_FORMATINFO format;
        if (!ExportFormatInfo(i, &format))
            continue;
        if (format.lossy) {
            strLossy += std::string(strLossy.empty() ? "" : " and ") + format.name;
            continue;
        }
        // One slot for each depth flag tested below; a fourth flag would need a larger array.
        std::string astrDepths[3];
        int nDepths = 0;
        if (format.depths & BASSMODX_DEPTH_16)
            astrDepths[nDepths++] = "16";
        if (format.depths & BASSMODX_DEPTH_24)
            astrDepths[nDepths++] = "24";
        if (format.depths & BASSMODX_DEPTH_FLOAT)
            astrDepths[nDepths++] = "float";
        strDepths += std::string(strDepths.empty() ? "" : ", ") + format.name + " ";
        // The separator depends on the position: none before the first, " or " before the last, a
        // comma between. Three depths read "16, 24 or float", two read "16 or 24".
        for (int n = 0; n < nDepths; ++n)
            strDepths += (n == 0 ? "" : n + 1 == nDepths ? " or " : ", ") + astrDepths[n];
    }
    std::string strUsage =
        "Usage: " + strProgram +
        " [FILE]\n"
        "       " +
        strProgram +
        " --export [--section N|NAME]... [--loops N] [--fade SECONDS]\n"
        "                [--format " +
        strFormats +
        "] [--output FILE|- | --dir DIR]\n"
        "                [--rate HZ] [--bits 16|24|float] [--force] FILE\n"
        "       " +
        strProgram +
        " --sections [--json] FILE\n"
        "\n"
        "  FILE       the file to open at start: a path or a file:// URI; when the\n"
        "             program runs already, its window opens it instead\n"
        "  --export   write sections of FILE to audio files, without a window: each\n"
        "             named --section (1 to 6 from the top, or its name; every section\n"
        "             the music has when none is named) played until it has looped\n"
        "             --loops times (2), then faded out over --fade seconds (10);\n"
        "             in --format (else --output's extension, else flac), to --output\n"
        "             (one section; - for standard output) or in --dir (the current\n"
        "             folder; made if need be), each file named\n"
        "             \"<music> - <n> <section>.<ext>\"; --force replaces files.\n"
        "             Music that is a recording (Ogg Vorbis, MP3, MP2, WAV inside the\n"
        "             package) is written as it is, under its own extension, unless a\n"
        "             format, --rate or --bits is asked\n"
        "  --rate     the export's sample rate in Hz: 8000 to 192000 (44100, the player's)\n"
        "  --bits     the export's samples: " +
        strDepths +
        "\n"
        "             (the first is each one's own); 16 is dithered; " +
        strLossy +
        "\n"
        "             take no --bits. The music's message goes into the comment tag\n"
        "  --sections print what each of the six sections of FILE is: its order, the\n"
        "             order it leads into, its first pass and loop; --json for scripts\n"
        "  --help     show this help and exit\n"
        "  --version  show the version and exit\n";
    return CString(strUsage);
}

// Adds the program's name in front and the newline behind, so formats carry neither. Arguments
// pass through a C variadic call, which does not convert a CString: callers cast to LPCTSTR, and a
// temporary stays alive until the call returns. Text from outside is passed through
// CmdLinePrintable by the callers, not here.
void CPlayerApp::PrintError(LPCTSTR pszFormat, ...) {
    std::fprintf(stderr, "%s: ", m_pszAppName);
    va_list args;
    va_start(args, pszFormat);
    std::vfprintf(stderr, pszFormat, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// The result is the process's exit code: 2 for a command line that cannot be used, 1 for a failure
// while working, 0 for success, and above 128 for an export ended by a console event.
int CPlayerApp::RunCommandLine() {
    if (!m_cmdLine.CheckCommandLine()) {
        PrintError("%s", static_cast<LPCTSTR>(CmdLinePrintable(m_cmdLine.m_strError)));
        std::fprintf(stderr, "Try '%s --help' for more.\n", m_pszAppName);
        return 2;
    }
    if (m_cmdLine.m_nMode == CPlayerCommandLineInfo::ModeSections)
        return RunSections();
    return RunExport();
}

namespace {

// The loop a recording's tags mark, in its own frames: "from 1850 for 6792 frames (0:00.084 to
// 0:00.392)", else "none (it loops at its end)".
CString RecordingLoopText(const BASSMODX_SECTIONINFO& info) {
    // The zero rate is tested here because the rate divides the frame counts below.
    if (!info.loopTagged || info.recordingRate == 0)
        return CString("none (it loops at its end)");
    const double dRate = double(info.recordingRate);
    char szText[160];
    // The end is summed in double, so a start and length near the 32-bit limit do not wrap. At
    // 22050 Hz, 1850 + 6792 frames are 8642, which is 0.392 seconds.
    std::snprintf(szText, sizeof szText, "from %u for %u frames (%s to %s)",
                  unsigned(info.loopTagStart), unsigned(info.loopTagFrames),
                  static_cast<LPCTSTR>(CmdLineTime(info.loopTagStart / dRate)),
                  static_cast<LPCTSTR>(
                      CmdLineTime((double(info.loopTagStart) + info.loopTagFrames) / dRate)));
    return CString(szText);
}

} // namespace

// Shows the music as m_strMusic but looks for the reason with m_strFileName, the name the library
// was given. Both codes are passed in, so callers fetch them right after the call that failed,
// before another call can replace them.
void CPlayerApp::PrintReadError(int nError, int nSystemError) {
    PrintError("Failed to open UMX file %s: %s (error code %i)",
               static_cast<LPCTSTR>(CmdLinePrintable(m_cmdLine.m_strMusic)),
               static_cast<LPCTSTR>(CmdLinePrintable(
                   ExportReadReason(m_cmdLine.m_strFileName, nError, nSystemError))),
               nError);
}

// The target is shown through ShownTarget, so "-" reads as standard output, while the reason is
// worked out from the raw target and the format in use. ChooseExportFormat must therefore have run
// before.
void CPlayerApp::PrintWriteError(const std::string& strTarget, int nError, int nSystemError) {
    PrintError("Failed to write %s: %s (error code %i)",
               static_cast<LPCTSTR>(ShownTarget(strTarget)),
               static_cast<LPCTSTR>(CmdLinePrintable(ExportWriteReason(
                   strTarget.c_str(), m_cmdLine.m_dwFormat, nError, nSystemError))),
               nError);
}

// The description goes to stdout and errors to stderr, so the JSON can be piped without messages
// mixed in.
int CPlayerApp::RunSections() {
    BASSMODX_SECTIONINFO info;
    if (!BASSMODX_GetSections(m_cmdLine.m_strFileName, &info)) {
        PrintReadError(BASSMOD_ErrorGetCode(), BASSMODX_ErrorGetSystemCode());
        return 1;
    }

    if (m_cmdLine.m_bJson) {
        std::printf("{\n  \"name\": %s,\n  \"format\": %s,\n  \"package\": %s,\n"
                    "  \"orders\": %u,\n  \"rate\": %d,\n",
                    static_cast<LPCTSTR>(CmdLineJsonString(info.name)),
                    static_cast<LPCTSTR>(CmdLineJsonString(info.format)),
                    static_cast<LPCTSTR>(CmdLineJsonString(info.package)), unsigned(info.orders),
                    BASSMODX_SECTIONS_RATE);
        // An empty extension means the music is not a recording. The key is written in both cases,
        // as an object or as null, so scripts can rely on its being there.
        if (info.recording[0]) {
            std::printf("  \"recording\": {\"extension\": %s, \"rate\": %u, \"frames\": %u, "
                        "\"seconds\": %.3f, \"loopTagged\": %s",
                        static_cast<LPCTSTR>(CmdLineJsonString(info.recording)),
                        unsigned(info.recordingRate), unsigned(info.recordingFrames),
                        info.recordingSeconds, info.loopTagged ? "true" : "false");
            if (info.loopTagged)
                std::printf(", \"loopTagStart\": %u, \"loopTagFrames\": %u",
                            unsigned(info.loopTagStart), unsigned(info.loopTagFrames));
            std::printf("},\n");
        } else {
            std::printf("  \"recording\": null,\n");
        }
        std::printf("  \"sections\": [\n");
        for (int i = 0; i < EXPORT_SECTIONS; ++i) {
            // The loop counts sections from 0 while the table is indexed by order, so
            // ExportSectionOrder translates; the number shown is i + 1, the one --section takes.
            const BASSMODX_SECTION& s = info.sections[ExportSectionOrder(i)];
            std::printf("    {\"n\": %d, \"name\": %s, \"order\": %u, \"present\": %s", i + 1,
                        static_cast<LPCTSTR>(CmdLineJsonString(ExportSectionName(i))),
                        unsigned(ExportSectionOrder(i)), s.present ? "true" : "false");
            // The keys depend on the section: an absent one stops at "present", and the loop's
            // order, row and tag keys appear only when it loops. Each added key brings its own
            // leading comma, so a skipped group leaves no stray one.
            if (s.present) {
                std::printf(", \"next\": ");
                // BASSMODX_NO_ORDER is a marker and not an order, so it is written as null and not
                // as a number.
                if (s.next == BASSMODX_NO_ORDER)
                    std::printf("null");
                else
                    std::printf("%u", unsigned(s.next));
                std::printf(", \"loops\": %s, \"followed\": %s, \"firstPass\": %.3f, "
                            "\"loopStart\": %.3f, \"loopLength\": %.3f, \"firstPassFrames\": %u, "
                            "\"loopStartFrame\": %u, \"loopFrames\": %u",
                            s.loops ? "true" : "false", s.followed ? "true" : "false", s.firstPass,
                            s.loopStart, s.loopLength, unsigned(s.firstPassFrames),
                            unsigned(s.loopStartFrame), unsigned(s.loopFrames));
                if (s.loops)
                    std::printf(", \"loopOrder\": %u, \"loopRow\": %u, \"tagPass\": %u, "
                                "\"tagStart\": %.3f, \"tagLength\": %.3f, \"tagStartFrame\": %u, "
                                "\"tagFrames\": %u, \"seamless\": %s",
                                unsigned(s.loopOrder), unsigned(s.loopRow), unsigned(s.tagPass),
                                s.tagStart, s.tagLength, unsigned(s.tagStartFrame),
                                unsigned(s.tagFrames), s.seamless ? "true" : "false");
            }
            // JSON allows no comma after the last element, so the final section gets none.
            std::printf("}%s\n", i + 1 < EXPORT_SECTIONS ? "," : "");
        }
        std::printf("  ]\n}\n");
        // stdout is buffered, so an output that cannot be written, such as a full disk, may show
        // only at this flush; it then turns the exit code to 1.
        return std::fflush(stdout) == 0 ? 0 : 1;
    }

    std::printf("Name:   %s\n", static_cast<LPCTSTR>(CmdLinePrintable(info.name)));
    std::printf("Format: %s\n", static_cast<LPCTSTR>(CmdLinePrintable(info.format)));
    if (info.package[0])
        std::printf("Holds:  %s\n", static_cast<LPCTSTR>(CmdLinePrintable(info.package)));
    if (info.recording[0])
        std::printf("Music:  a recording (%s), %s at %u Hz, %u frames; loop tags: %s\n",
                    static_cast<LPCTSTR>(CmdLinePrintable(info.recording)),
                    static_cast<LPCTSTR>(CmdLineTime(info.recordingSeconds)),
                    unsigned(info.recordingRate), unsigned(info.recordingFrames),
                    static_cast<LPCTSTR>(RecordingLoopText(info)));
    std::printf("Orders: %u\n\n", unsigned(info.orders));
    std::printf("n  Section       Order  Leads into  First pass  Loop start  Loop       "
                "Tagged (from, length)\n");
    // Remembers whether any row got an asterisk, so the footnote is printed only when something
    // refers to it.
    BOOL bUnsettled = FALSE;
    for (int i = 0; i < EXPORT_SECTIONS; ++i) {
        const BASSMODX_SECTION& s = info.sections[ExportSectionOrder(i)];
        // The widths here and in the rows below match the heading line printed above; changing one
        // means changing the other.
        std::printf("%d  %-12s  %5u  ", i + 1, ExportSectionName(i),
                    unsigned(ExportSectionOrder(i)));
        if (!s.present) {
            std::printf("not in this music\n");
            continue;
        }
        char szNext[16] = "-";
        if (s.next != BASSMODX_NO_ORDER)
            std::snprintf(szNext, sizeof szNext, "%u", unsigned(s.next));
        std::printf("%10s  %10s  ", szNext, static_cast<LPCTSTR>(CmdLineTime(s.firstPass)));
        // Tested before the loop, because a section that was not followed to its end has no loop
        // or ending to report. Its order, next order and first pass are already on the line.
        if (!s.followed) {
            std::printf("not followed past 1 hour\n");
            continue;
        }
        if (!s.loops) {
            std::printf("%10s  %-9s  ends\n", "-", "-");
            continue;
        }
        std::printf("%10s  %-9s  pass %u: %s, %s%s\n",
                    static_cast<LPCTSTR>(CmdLineTime(s.loopStart)),
                    static_cast<LPCTSTR>(CmdLineTime(s.loopLength)), unsigned(s.tagPass),
                    static_cast<LPCTSTR>(CmdLineTime(s.tagStart)),
                    static_cast<LPCTSTR>(CmdLineTime(s.tagLength)), s.seamless ? "" : " *");
        if (!s.seamless)
            bUnsettled = TRUE;
    }
    if (bUnsettled)
        std::printf("\n* never settles in three passes (random effects?): the pass tagged is the "
                    "one whose end\n  differs least from its start, and a loop there is heard.\n");
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// The steps build on each other: sections are settled first, then the format, which the file names
// depend on, then the targets. All of them are checked before the first export starts, so a
// refusal there leaves no partial set of files.
int CPlayerApp::RunExport() {
    BASSMODX_SECTIONINFO info;
    if (!BASSMODX_GetSections(m_cmdLine.m_strFileName, &info)) {
        PrintReadError(BASSMOD_ErrorGetCode(), BASSMODX_ErrorGetSystemCode());
        return 1;
    }

    // Holds section numbers counted from 0, in the order they will be written: from the top when
    // none is named, else in the order of the command line. The number of named sections must not
    // exceed EXPORT_SECTIONS.
    int anSections[EXPORT_SECTIONS];
    int nSections = 0;
    if (m_cmdLine.m_nSections == 0) {
        for (int i = 0; i < EXPORT_SECTIONS; ++i)
            if (info.sections[ExportSectionOrder(i)].present)
                anSections[nSections++] = i;
    } else {
        // Every section named is looked at before any file is written.
        for (int i = 0; i < m_cmdLine.m_nSections; ++i) {
            int nSection = m_cmdLine.m_anSections[i];
            if (!info.sections[ExportSectionOrder(nSection)].present) {
                PrintError("%s has no section %d (%s): it has %u order%s",
                           static_cast<LPCTSTR>(CmdLinePrintable(m_cmdLine.m_strMusic)),
                           nSection + 1, ExportSectionName(nSection), unsigned(info.orders),
                           info.orders == 1 ? "" : "s");
                return 1;
            }
            anSections[nSections++] = nSection;
        }
    }

    // Must come before ExportTarget, CheckTargets and ExportOne, as each of them reads the
    // m_dwFormat that it settles.
    ChooseExportFormat(info);
    std::string astrTargets[EXPORT_SECTIONS];
    for (int i = 0; i < nSections; ++i)
        astrTargets[i] = ExportTarget(info, anSections[i]);
    if (!MakeExportDir() || !CheckTargets(astrTargets, nSections))
        return 1;

    // Asking for the console mode succeeds only when stderr is a console, so no bar is drawn into
    // a log file or pipe.
    BOOL bProgress = GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), nullptr);
    // -1 stands for no event, since CTRL_C_EVENT is itself 0. It is reset before the handler is
    // installed, so an event arriving right afterwards is not wiped out.
    g_nCtrlEvent = -1;
    SetConsoleCtrlHandler(&OnConsoleCtrl, TRUE);
    int nResult = 0;
    // Stops at the first export that fails or is cancelled; files finished before it stay in
    // place. An event sets the exit code ahead of the general 1.
    for (int i = 0; i < nSections && nResult == 0; ++i)
        if (!ExportOne(info, anSections[i], astrTargets[i], bProgress))
            nResult = g_nCtrlEvent >= 0 ? ExitCodeOfEvent(g_nCtrlEvent) : 1;
    // Gives Ctrl+C its usual effect back once nothing is left to cancel.
    SetConsoleCtrlHandler(&OnConsoleCtrl, FALSE);
    return nResult;
}

void CPlayerApp::ChooseExportFormat(const BASSMODX_SECTIONINFO& info) {
    // A format is asked by --format, by --output's extension, and by --bits or a rate not
    // the player's: a copy has neither.
    DWORD dwNamed = 0;
    // dwNamed only receives the format found; what counts here is whether the extension names one
    // at all.
    const BOOL bAsked = m_cmdLine.m_bFormatGiven ||
                        (!m_cmdLine.m_strOutput.IsEmpty() &&
                         ExportFormatFromFileName(m_cmdLine.m_strOutput, &dwNamed)) ||
                        m_cmdLine.m_dwBits != 0 || m_cmdLine.m_dwRate != EXPORT_DEFAULT_RATE;
    // Replaces the member itself, so from here on it is the format actually written and not
    // necessarily the one the command line left there.
    m_cmdLine.m_dwFormat = ExportFormatFor(info.recording, bAsked, m_cmdLine.m_dwFormat);
}

// --output is returned untouched, "-" included, and no folder is put in front of it. Only
// generated names are joined with --dir.
std::string CPlayerApp::ExportTarget(const BASSMODX_SECTIONINFO& info, int nSection) {
    if (!m_cmdLine.m_strOutput.IsEmpty())
        return m_cmdLine.m_strOutput.Str();
    CString strName = ExportFileNameFor(info.name, m_cmdLine.m_strFileName, nSection,
                                        m_cmdLine.m_dwFormat, info.recording);
    return JoinPath(m_cmdLine.m_strDir.Str(), strName.Str());
}

BOOL CPlayerApp::MakeExportDir() {
    const std::string strDir = m_cmdLine.m_strDir.Str();
    if (strDir.empty())
        return TRUE;
    // The error_code overloads are used so that a failing file system call ends in the message
    // below and not in an exception.
    std::error_code error;
    if (std::filesystem::is_directory(strDir, error))
        return TRUE;
    // A folder that is not there is made, with the folders above it.
    if (!std::filesystem::exists(std::filesystem::symlink_status(strDir, error)))
        std::filesystem::create_directories(strDir, error);
    else
        error = std::make_error_code(std::errc::not_a_directory);
    // Looks again after creating, so success means that the folder is really there and not only
    // that no error was reported.
    if (!error && std::filesystem::is_directory(strDir, error))
        return TRUE;
    // A path taken by something other than a folder gets plain words. exists follows links, so a
    // link that leads nowhere does not count here and gets the system's reason.
    std::string strWhy = error.value() == ENOTDIR && std::filesystem::exists(strDir)
                             ? std::string("it is not a folder")
                             : ExportWriteReason(strDir.c_str(), m_cmdLine.m_dwFormat,
                                                 BASS_ERROR_CREATE, error.value())
                                   .Str();
    PrintError("Failed to make the folder %s: %s",
               static_cast<LPCTSTR>(CmdLinePrintable(strDir.c_str())),
               static_cast<LPCTSTR>(CmdLinePrintable(strWhy.c_str())));
    return FALSE;
}

// Stops at the first target that cannot be written and prints why, so callers only need to return
// their error code.
BOOL CPlayerApp::CheckTargets(const std::string* pstrTargets, int nTargets) {
    for (int i = 0; i < nTargets; ++i) {
        const std::string& strTarget = pstrTargets[i];
        CString strShown = ShownTarget(strTarget);
        if (strTarget == "-") {
            // Audio bytes would fill a terminal with garbage, so "-" is accepted only when stdout
            // is redirected.
            if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), nullptr)) {
                PrintError("Failed to write standard output: it is a terminal (send it to a "
                           "file or a program: '> file' or '| program')");
                return FALSE;
            }
        } else {
            // The music is read before the file is written, but a music written over is lost.
            std::error_code error;
            // Compares the files themselves and not their spelling, so "./a.umx" is recognised as
            // "a.umx", as is a link to it. A target that does not exist yet sets the error and
            // gives false, which lets it through. --force does not lift this check.
            if (std::filesystem::equivalent(strTarget, m_cmdLine.m_strFileName.Str(), error)) {
                PrintError("Failed to write %s: it is the music itself",
                           static_cast<LPCTSTR>(strShown));
                return FALSE;
            }
            // Only regular files need --force; a device such as /dev/null is let through without
            // it.
            if (!m_cmdLine.m_bForce && std::filesystem::is_regular_file(strTarget, error)) {
                PrintError("Failed to write %s: the file exists (--force replaces it)",
                           static_cast<LPCTSTR>(strShown));
                return FALSE;
            }
        }
        if (!BASSMODX_ExportCheckTarget(strTarget.c_str(), m_cmdLine.m_dwFormat)) {
            PrintWriteError(strTarget, BASSMOD_ErrorGetCode(), BASSMODX_ErrorGetSystemCode());
            return FALSE;
        }
    }
    return TRUE;
}

// Runs one export from start to end: starts it, polls until it is no longer active, then reads its
// result and frees it. It prints its own messages, so RunExport only has to pick the exit code.
BOOL CPlayerApp::ExportOne(const BASSMODX_SECTIONINFO& info, int nSection,
                           const std::string& strTarget, BOOL bProgress) {
    CString strShown = ShownTarget(strTarget);
    // A music without a name still gives its album a name: the file's.
    CString strAlbum =
        info.name[0] ? CString(info.name) : ExportSafeMusicName(info.name, m_cmdLine.m_strFileName);

    BASSMODX_EXPORT how;
    // Has to come first: it fills in the defaults, and the lines below then put the command line's
    // values over them.
    ExportDefaultSettings(&how, nSection, strAlbum);
    how.loops = m_cmdLine.m_dwLoops;
    how.fade = m_cmdLine.m_fFade;
    how.format = m_cmdLine.m_dwFormat;
    how.freq = m_cmdLine.m_dwRate;
    how.bits = m_cmdLine.m_dwBits;
    // Asked for 16 bits: dithered, as a mastering tool makes 16 bits from more.
    how.dither = m_cmdLine.m_dwBits == 16;

    DWORD hExport = BASSMODX_ExportStart(m_cmdLine.m_strFileName, strTarget.c_str(), &how);
    if (!hExport) {
        int nError = BASSMOD_ErrorGetCode();
        // Starting can fail on either side, so the code picks the message: an unopened file or an
        // unknown format is blamed on the music, the rest on the target.
        if (nError == BASS_ERROR_FILEOPEN || nError == BASS_ERROR_FORMAT)
            PrintReadError(nError, BASSMODX_ErrorGetSystemCode());
        else
            PrintWriteError(strTarget, nError, BASSMODX_ErrorGetSystemCode());
        return FALSE;
    }

    BOOL bCancelled = FALSE;
    while (BASSMODX_ExportIsActive(hExport) == BASS_ACTIVE_PLAYING) {
        // Cancelling is asked for once, and the loop then keeps polling until the export has
        // really stopped, so the handle is not freed while work is still going on.
        if (g_nCtrlEvent >= 0 && !bCancelled) {
            BASSMODX_ExportCancel(hExport);
            bCancelled = TRUE;
        }
        if (bProgress)
            PrintBar(strShown, BASSMODX_ExportGetProgress(hExport));
        Sleep(POLL_INTERVAL);
    }
    // Both codes are fetched before ExportFree, since the handle can no longer be asked
    // afterwards.
    int nError = BASSMODX_ExportGetError(hExport);
    int nSystemError = BASSMODX_ExportGetSystemError(hExport);
    BASSMODX_ExportFree(hExport);
    if (nError == BASS_OK && g_nCtrlEvent < 0) {
        if (bProgress) {
            // The last poll may have drawn less than the whole, as the export can finish during
            // the sleep, so a full bar is drawn before its line is ended.
            PrintBar(strShown, 1.0f);
            std::fputc('\n', stderr);
        }
        return TRUE;
    }
    // Ends the bar's line, so that the message below starts on a line of its own.
    if (bProgress)
        std::fputc('\n', stderr);
    if (g_nCtrlEvent >= 0 || nError == BASSMODX_ERROR_CANCELLED)
        PrintError("Export cancelled: %s was not written", static_cast<LPCTSTR>(strShown));
    else
        PrintWriteError(strTarget, nError, nSystemError);
    return FALSE;
}
