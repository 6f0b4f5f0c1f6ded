// The command line: the options the framework answers before any display opens, the file
// to open (a path or a file:// URI), and CCommandLineInfo for the application.
#include "afximpl.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace {
// Keeps the process's arguments and answers them in two separate walks. KeepCommandLine fills
// g_args and g_program, so it has to run before HandleCommandLine and CWinApp::ParseCommandLine,
// which read them. HandleCommandLine has ParseArguments judge the list and ends the process for
// help, version or a bad argument. ParseCommandLine goes over the same list and feeds it piece by
// piece to a CCommandLineInfo, which settles the file to open. Both walks use LocalPathFromUri, so
// they agree on which URIs name a local file.
std::vector<std::string> g_args; // after the program's name
std::string g_program = "Tunvane";

// Returns -1 for anything but a hex digit, which lets callers test for failure with a plain "< 0".
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only the text is folded, and only A to Z, so the prefix must be given in lower case: "FILE:"
// matches "file:".
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// The length of the UTF-8 sequence at p (of n bytes) and its code point; 0 where none is.
std::size_t Utf8Sequence(const unsigned char* p, std::size_t n, char32_t* code) {
    // Reads p[0] at once, so n must be at least 1. 0xC0 and 0xC1 are no lead bytes because they
    // could only start overlong forms.
    std::size_t length = p[0] < 0x80                   ? 1
                         : p[0] >= 0xC2 && p[0] < 0xE0 ? 2
                         : p[0] >= 0xE0 && p[0] < 0xF0 ? 3
                         : p[0] >= 0xF0 && p[0] < 0xF5 ? 4
                                                       : 0;
    if (length == 0 || length > n)
        return 0;
    // The shift leaves the lead byte's payload bits: for C3 A9 the mask is 0x1F, giving 3, and the
    // loop makes (3 << 6) | 0x29 = 0xE9.
    char32_t c = length == 1 ? p[0] : p[0] & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    // Indexed by length: the smallest code point that needs that many bytes. E0 80 80 decodes to
    // 0, below 0x800, and is refused.
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kLeast[length] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000))
        return 0; // overlong, out of range or a surrogate
    *code = c;
    return length;
}

// The application's own usage where it has one, else the framework's: a file to open.
void PrintUsage(std::FILE* out) {
    CWinApp* app = AfxGetApp();
    CString usage = app ? app->GetUsage(g_program.c_str()) : CString();
    if (usage.IsEmpty())
        usage = CString("Usage: " + g_program +
                        " [FILE]\n"
                        "\n"
                        "  FILE       the file to open at start: a path or a file:// URI\n"
                        "  --help     show this help and exit\n"
                        "  --version  show the version and exit\n");
    std::fputs(usage, out);
}
} // namespace

std::optional<std::string> afximpl::LocalPathFromUri(std::string_view uri) {
    if (!StartsWithNoCase(uri, "file:"))
        return std::nullopt;
    std::string_view rest = uri.substr(5);
    // The query and the fragment name no part of a file.
    if (std::size_t end = rest.find_first_of("?#"); end != std::string_view::npos)
        rest = rest.substr(0, end);
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        // With no slash the host is all that remains.
        std::string_view host = rest.substr(0, slash);
        // Only this machine's files: no host, or localhost.
        if (!host.empty() && !(host.size() == 9 && StartsWithNoCase(host, "localhost")))
            return std::nullopt;
        // Must come before the substr below, which would throw on npos.
        if (slash == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(slash);
    }
    // A relative form such as "file:a" is refused here.
    if (rest.empty() || rest.front() != '/')
        return std::nullopt;
    std::string path;
    path.reserve(rest.size());
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path += rest[i];
            continue;
        }
        // Both digits must lie inside the text; a cut-off escape such as "%4" at the end yields -1
        // and is refused.
        int high = i + 2 < rest.size() ? HexValue(rest[i + 1]) : -1;
        int low = i + 2 < rest.size() ? HexValue(rest[i + 2]) : -1;
        // %00 is refused too, since a NUL would end the path early wherever it is read as a C
        // string.
        if (high < 0 || low < 0 || (high == 0 && low == 0))
            return std::nullopt;
        path += char(high * 16 + low);
        i += 2;
    }
    return path;
}

std::string afximpl::FileUriFromPath(std::string_view path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    // Unsigned, so that c >> 4 stays within 0 to 15 for bytes of 0x80 and up.
    for (unsigned char c : path) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

// Resolves against the current directory and folds "." and ".." by text alone, without following
// symbolic links: "/a/b/../c" becomes "/a/c". If the directory can't be had, the path comes back
// unchanged.
std::string afximpl::AbsolutePath(const std::string& path) {
    std::error_code error;
    std::filesystem::path absolute = std::filesystem::absolute(path, error);
    if (error)
        return path;
    return absolute.lexically_normal().string();
}

// Stops at the first argument that decides the outcome, so "--help" wins over a bad option only
// when it stands before it. Options are still checked after a file has been found.
afximpl::Arguments afximpl::ParseArguments(const std::vector<std::string>& args, bool windowless) {
    Arguments out;
    bool options = true;
    for (const std::string& arg : args) {
        // Only the first "--" ends the options; a second one is taken as a file name.
        if (options && arg == "--") {
            options = false;
            continue;
        }
        if (options && (arg == "--help" || arg == "-h" || arg == "-?")) {
            out.action = Arguments::Help;
            return out;
        }
        if (options && arg == "--version") {
            out.action = Arguments::Version;
            return out;
        }
        // A start without a window takes options and files the application judges.
        if (windowless)
            continue;
        // "-" alone is no option; there is no standard input to play, so it is a name.
        if (options && arg.size() > 1 && arg[0] == '-') {
            out.action = Arguments::Usage;
            out.error = "unknown option '" + TerminalSafe(arg) + "'";
            return out;
        }
        if (!out.file.empty())
            continue; // one music at a time: the first file is the one opened
        if (arg.empty()) {
            out.action = Arguments::Usage;
            out.error = "empty file name";
            return out;
        }
        if (StartsWithNoCase(arg, "file:")) {
            std::optional<std::string> path = LocalPathFromUri(arg);
            if (!path) {
                out.action = Arguments::Usage;
                out.error = "not a local file: " + TerminalSafe(arg);
                return out;
            }
            out.file = *path;
        } else {
            out.file = arg;
        }
    }
    return out;
}

// Gives text that can be printed in a message: valid UTF-8 passes unchanged, and each control
// character or undecodable byte becomes one '?'.
std::string afximpl::TerminalSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t left = text.size();
    while (left > 0) {
        char32_t code = 0;
        std::size_t length = Utf8Sequence(p, left, &code);
        // C0, DEL and C1: a terminal acts on each of them.
        if (length == 0 || code < 0x20 || (code >= 0x7F && code < 0xA0)) {
            out += '?';
            // A bad byte is skipped alone so that decoding can pick up again at the next one; a
            // valid control character is skipped whole, so C2 9B gives a single '?'.
            length = length == 0 ? 1 : length;
        } else {
            out.append(reinterpret_cast<const char*>(p), length);
        }
        p += length;
        left -= length;
    }
    return out;
}

void afximpl::KeepCommandLine(int argc, char** argv) {
    g_args.clear();
    for (int i = 1; i < argc; ++i)
        g_args.emplace_back(argv[i] ? argv[i] : "");
    // The default name stays when argv[0] is missing or ends in a slash, which leaves no file
    // name.
    if (argc > 0 && argv[0]) {
        std::string name = std::filesystem::path(argv[0]).filename().string();
        if (!name.empty())
            g_program = name;
    }
}

// Returns only when the start may go on. Requested output goes to stdout with status 0, a bad
// argument to stderr with status 2.
void afximpl::HandleCommandLine(bool windowless) {
    Arguments parsed = ParseArguments(g_args, windowless);
    switch (parsed.action) {
    case Arguments::Run:
        return;
    case Arguments::Help:
        PrintUsage(stdout);
        std::fflush(stdout);
        std::exit(0);
    case Arguments::Version:
        std::printf("%s %s\n", g_program.c_str(), TUNVANE_VERSION);
        std::fflush(stdout);
        std::exit(0);
    case Arguments::Usage:
        // The error text had its arguments cleaned in ParseArguments; the program's name has not
        // been, so it is done here.
        std::fprintf(stderr, "%s: %s\n", TerminalSafe(g_program).c_str(), parsed.error.c_str());
        PrintUsage(stderr);
        std::exit(2);
    }
}

// ---------------------------------------------------------------------------------------------

CCommandLineInfo::CCommandLineInfo() : m_nShellCommand(FileNew) {}

CCommandLineInfo::~CCommandLineInfo() = default;

// Ignores flags and empty names, and the first file accepted wins. The command stays FileNew until
// then.
void CCommandLineInfo::ParseParam(LPCTSTR pszParam, BOOL bFlag, BOOL) {
    if (bFlag || !pszParam || !*pszParam || !m_strFileName.IsEmpty())
        return;
    std::string path = pszParam;
    if (StartsWithNoCase(path, "file:")) {
        std::optional<std::string> local = afximpl::LocalPathFromUri(path);
        // A window's start has refused it already; a start without one names no file.
        if (!local)
            return;
        path = *local;
    }
    // Made absolute now, so a later change of the current directory can't alter which file is
    // meant.
    m_strFileName = CString(afximpl::AbsolutePath(path));
    m_nShellCommand = FileOpen;
}

void CWinApp::ParseCommandLine(CCommandLineInfo& rCmdInfo) {
    bool options = true;
    for (std::size_t i = 0; i < g_args.size(); ++i) {
        const std::string& arg = g_args[i];
        BOOL bLast = i + 1 == g_args.size();
        if (options && arg == "--") {
            options = false;
            continue;
        }
        // The same test for an option as in ParseArguments: "-" alone, or "-a" after "--", is
        // passed on as a name.
        if (options && arg.size() > 1 && arg[0] == '-') {
            // One or two dashes are stripped, so "-x" arrives as "x" and "--play" as "play".
            std::size_t dashes = arg[1] == '-' ? 2 : 1;
            rCmdInfo.ParseParam(arg.c_str() + dashes, TRUE, bLast);
        } else {
            rCmdInfo.ParseParam(arg.c_str(), FALSE, bLast);
        }
    }
}

BOOL CWinApp::IsWindowlessCommandLine() {
    return FALSE;
}

// An empty result makes PrintUsage fall back on the framework's text.
CString CWinApp::GetUsage(LPCTSTR pszProgram) {
    (void)pszProgram;
    return CString();
}
