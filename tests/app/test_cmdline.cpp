// The player's command line as the framework hands it over, and the names and texts of the
// modes without a window: export's file names, the table's times, JSON and terminal text.
#include "app/PlayerApp.h"
#include "app/PlayerCmdLine.h"
#include "playback/export.h"

#include "afximpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Info = CPlayerCommandLineInfo;

// Parses args as a start of the program would have them.
void Parse(const std::vector<std::string>& args, Info& info) {
    // The first word is the program's own name, as in a real argv. The other pointers lead into
    // args, which has to live until the parse is done.
    std::vector<char*> argv = {const_cast<char*>("Tunvane")};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    afximpl::KeepCommandLine(int(argv.size()), argv.data());
    theApp.ParseCommandLine(info);
    // Leaves a line without arguments behind, so nothing that reads the kept line later meets this
    // row's words or pointers into strings that are gone.
    char* none[] = {const_cast<char*>("Tunvane")};
    afximpl::KeepCommandLine(1, none);
}

// What one command line must come to. The fields after error have the program's defaults, so a row
// spells out only as far as the last one it changes; those before it must be written even when
// they are defaults.
struct LineRow {
    const char* name;
    std::vector<std::string> args;
    int mode;
    std::string error; // a part of the usage error; empty: none
    // Indexes from 0, while the command line counts from 1: "--section 4" is 3 here.
    std::vector<int> sections = {};
    DWORD loops = EXPORT_DEFAULT_LOOPS;
    float fade = EXPORT_DEFAULT_FADE;
    DWORD format = EXPORT_DEFAULT_FORMAT;
    DWORD rate = EXPORT_DEFAULT_RATE;
    // 0 means that no --bits was given.
    DWORD bits = 0;
};

TEST(CommandLineModes, Table) {
    const int W = Info::ModeWindow, E = Info::ModeExport, S = Info::ModeSections;
    const DWORD WAV = BASSMODX_FORMAT_WAV, OGG = BASSMODX_FORMAT_OGG, MP3 = BASSMODX_FORMAT_MP3;
    // Good lines first, then refused ones, then rates and depths with both kinds mixed. Limits are
    // tried on both sides where it matters: 8000 is taken and 7999 refused, and 192001 and 101
    // loops lie just past the top. In the row of three sections, "4" and "COMBAT" are both index
    // 3, so the result is {3, 2} and the second mention is dropped.
    const LineRow rows[] = {
        {"a window's start", {"a.umx"}, W, ""},
        {"export with the defaults", {"--export", "a.umx"}, E, ""},
        {"the music may come first", {"a.umx", "--export"}, E, ""},
        {"sections by number and name, each once, in the order named",
         {"--export", "--section", "4", "--section", "ambient #2", "--section", "COMBAT", "a.umx"},
         E,
         "",
         {3, 2}},
        {"a value after '='", {"--export", "--section=death", "a.umx"}, E, "", {1}},
        {"loops and fade",
         {"--export", "--loops", "0", "--fade", "2.5", "a.umx"},
         E,
         "",
         {},
         0,
         2.5f},
        {"the format by name in any case",
         {"--export", "--format", "OGG", "a.umx"},
         E,
         "",
         {},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         OGG},
        {"the format from --output",
         {"--export", "--section", "1", "--output", "x.wav", "a.umx"},
         E,
         "",
         {0},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         WAV},
        {"--format where the extension names none",
         {"--export", "--format", "mp3", "--section", "1", "--output", "x.snd", "a.umx"},
         E,
         "",
         {0},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         MP3},
        {"--format that agrees with the extension",
         {"--export", "--format", "WAV", "--section", "1", "--output", "x.wave", "a.umx"},
         E,
         "",
         {0},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         WAV},
        {"standard output: the format given",
         {"--export", "--format", "ogg", "--section", "1", "--output", "-", "a.umx"},
         E,
         "",
         {0},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         OGG},
        {"--force", {"--export", "--force", "a.umx"}, E, ""},
        {"an extension of no format: flac",
         {"--export", "--section", "1", "--output", "x.aiff", "a.umx"},
         E,
         "",
         {0}},
        {"a value may start with a dash after '='",
         {"--export", "--section=1", "--output=-x.ogg", "a.umx"},
         E,
         "",
         {0},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         OGG},
        {"after -- a dashed name is the music", {"--export", "--", "--odd.umx"}, E, ""},
        {"the table", {"--sections", "a.umx"}, S, ""},
        {"the table for scripts", {"--json", "--sections", "a.umx"}, S, ""},

        {"a negative count is out of range",
         {"--export", "--loops", "-1", "a.umx"},
         E,
         "--loops takes a whole number from 0 to 100, not '-1'"},
        {"a negative fade is out of range",
         {"--export", "--fade", "-0.5", "a.umx"},
         E,
         "--fade takes seconds from 0 to 600, not '-0.5'"},
        {"a --format the extension contradicts",
         {"--export", "--format", "mp3", "--section", "1", "--output", "x.flac", "a.umx"},
         E,
         "--format mp3 contradicts --output x.flac, a flac file's name"},
        {"--force takes no value", {"--export", "--force=1", "a.umx"}, E, "takes no value"},
        {"--force belongs to --export",
         {"--sections", "--force", "a.umx"},
         S,
         "--force belongs to --export"},
        {"a dashed word is still no value",
         {"--export", "--output", "-x", "a.umx"},
         E,
         "--output needs a value"},
        {"a count that is no number", {"--export", "--loops", "two", "a.umx"}, E, "'two'"},
        {"too many loops", {"--export", "--loops", "101", "a.umx"}, E, "0 to 100"},
        {"a fade of no number", {"--export", "--fade", "nan", "a.umx"}, E, "'nan'"},
        {"a fade with an exponent", {"--export", "--fade", "1e2", "a.umx"}, E, "'1e2'"},
        {"too long a fade", {"--export", "--fade", "601", "a.umx"}, E, "0 to 600"},
        {"two points", {"--export", "--fade", "1.2.3", "a.umx"}, E, "'1.2.3'"},
        {"no such section number", {"--export", "--section", "7", "a.umx"}, E, "no section '7'"},
        {"section 0", {"--export", "--section", "0", "a.umx"}, E, "no section '0'"},
        {"no such section name", {"--export", "--section", "Battle", "a.umx"}, E, "'Battle'"},
        {"no such format", {"--export", "--format", "aiff", "a.umx"}, E, "'aiff'"},
        {"a value missing at the end", {"--export", "a.umx", "--section"}, E, "needs a value"},
        {"--output without a section",
         {"--export", "--output", "x.flac", "a.umx"},
         E,
         "one section"},
        {"--output with two sections",
         {"--export", "--section", "1", "--section", "2", "--output", "x.flac", "a.umx"},
         E,
         "one section"},
        {"--output and --dir",
         {"--export", "--section", "1", "--output", "x.flac", "--dir", "d", "a.umx"},
         E,
         "cannot go together"},
        {"an empty --dir", {"--export", "--dir=", "a.umx"}, E, "needs a name"},
        {"no music", {"--export"}, E, "no music file"},
        {"two musics", {"--export", "a.umx", "b.umx"}, E, "one music file at a time"},
        {"an empty name", {"--sections", ""}, S, "empty file name"},
        {"a URI of another host", {"--sections", "file://server/a.umx"}, S, "not a local file"},
        {"an unknown option", {"--export", "--bogus", "a.umx"}, E, "unknown option '--bogus'"},
        {"both modes", {"--export", "--sections", "a.umx"}, S, "cannot go together"},
        {"a mode twice", {"--export", "--export", "a.umx"}, E, "given twice"},
        {"export's option in the table",
         {"--loops", "3", "--sections", "a.umx"},
         S,
         "--loops belongs to --export"},
        {"the table's option in export",
         {"--export", "--json", "a.umx"},
         E,
         "--json belongs to --sections"},
        {"a mode takes no value", {"--export=yes", "a.umx"}, E, "takes no value"},
        {"a rate and 24 bits",
         {"--export", "--rate", "48000", "--bits", "24", "a.umx"},
         E,
         "",
         {},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         EXPORT_DEFAULT_FORMAT,
         48000,
         24},
        {"float for WAV",
         {"--export", "--format", "wav", "--bits=FLOAT", "a.umx"},
         E,
         "",
         {},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         WAV,
         EXPORT_DEFAULT_RATE,
         BASSMODX_BITS_FLOAT},
        {"16 bits from --output's WAV",
         {"--export", "--bits", "16", "--section", "1", "--output", "x.wav", "a.umx"},
         E,
         "",
         {1 - 1},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         WAV,
         EXPORT_DEFAULT_RATE,
         16},
        {"the lowest rate",
         {"--export", "--rate", "8000", "a.umx"},
         E,
         "",
         {},
         EXPORT_DEFAULT_LOOPS,
         EXPORT_DEFAULT_FADE,
         EXPORT_DEFAULT_FORMAT,
         8000},
        {"too low a rate", {"--export", "--rate", "7999", "a.umx"}, E, "8000 to 192000"},
        {"too high a rate", {"--export", "--rate", "192001", "a.umx"}, E, "8000 to 192000"},
        {"a rate in kHz", {"--export", "--rate", "44.1", "a.umx"}, E, "'44.1'"},
        {"a negative rate", {"--export", "--rate", "-44100", "a.umx"}, E, "8000 to 192000"},
        {"--rate belongs to --export",
         {"--sections", "--rate", "48000", "a.umx"},
         S,
         "belongs to --export"},
        {"bits of no depth", {"--export", "--bits", "8", "a.umx"}, E, "16, 24 or float"},
        {"float is not FLAC's",
         {"--export", "--bits", "float", "a.umx"},
         E,
         "--bits float is not one FLAC takes"},
        {"a lossy format takes no bits",
         {"--export", "--format", "mp3", "--bits", "16", "a.umx"},
         E,
         "MP3 is lossy"},
        {"nor Ogg from its extension",
         {"--export", "--bits", "24", "--section", "2", "--output", "x.oga", "a.umx"},
         E,
         "Ogg Vorbis is lossy"},
    };
    for (const LineRow& row : rows) {
        SCOPED_TRACE(row.name);
        Info info;
        Parse(row.args, info);
        // Called after the whole line is parsed, since some rules need all of it: "--loops 3
        // --sections" is wrong only once the later mode is known, and "--output" needs the final
        // count of sections.
        BOOL bGood = info.CheckCommandLine();
        // Checked for refused lines as well: a line with both modes still ends in a mode, the one
        // named last.
        EXPECT_EQ(info.m_nMode, row.mode);
        if (row.error.empty()) {
            EXPECT_TRUE(bGood) << info.m_strError.Str();
            // Only the first m_nSections entries count, so the array is cut to them before it is
            // compared, order included.
            EXPECT_EQ(std::vector<int>(info.m_anSections, info.m_anSections + info.m_nSections),
                      row.sections);
            EXPECT_EQ(info.m_dwLoops, row.loops);
            // Compared exactly, which works because the fades used here are the default constant
            // itself and 2.5, which a float holds without rounding.
            EXPECT_EQ(info.m_fFade, row.fade);
            EXPECT_EQ(info.m_dwFormat, row.format);
            EXPECT_EQ(info.m_dwRate, row.rate);
            EXPECT_EQ(info.m_dwBits, row.bits);
        } else {
            EXPECT_FALSE(bGood);
            // Looks for a part of the message, so the wording around it can change without
            // touching the table. The whole message is shown when the part is missing.
            EXPECT_NE(info.m_strError.Str().find(row.error), std::string::npos)
                << info.m_strError.Str();
        }
    }
}

TEST(CommandLineModes, TheMusicIsAnAbsolutePathAndKeptAsGiven) {
    Info info;
    // One music, two strings: m_strMusic keeps the words typed, and m_strFileName is the full
    // path. Started in /w, "sub/../a.umx" becomes "/w/a.umx", with the ".." taken out.
    Parse({"--sections", "sub/../a.umx"}, info);
    ASSERT_TRUE(info.CheckCommandLine());
    EXPECT_EQ(info.m_strMusic.Str(), "sub/../a.umx");
    EXPECT_EQ(info.m_strFileName.Str(), std::filesystem::current_path().string() + "/a.umx");
    Info uri;
    Parse({"--export", "file:///m/My%20Song.umx"}, uri);
    ASSERT_TRUE(uri.CheckCommandLine());
    EXPECT_EQ(uri.m_strFileName.Str(), "/m/My Song.umx");
}

// Every format of the library's table is named by each of its extensions, listed in the
// file dialogs' filter (the default first, each type giving its format back) and in the
// usage; past the last row, none.
TEST(ExportNames, FormatsFromTheLibrarysTable) {
    const DWORD nFormats = ExportFormatCount();
    // Stops the test here if the table is too short, as the loops below index by this count. Four
    // are the formats that the program names by constant: WAV, FLAC, Ogg and MP3.
    ASSERT_GE(nFormats, 4u);
    BASSMODX_FORMATINFO info;
    EXPECT_FALSE(BASSMODX_GetExportFormat(nFormats, &info));
    const std::string strFilter = ExportFilter().Str();
    // The dialog counts its types from 1, not from 0, and type 1 is the default format. 0 and a
    // number past the last type, tried below, fall back to that default too.
    EXPECT_EQ(ExportFilterFormat(1), DWORD(EXPORT_DEFAULT_FORMAT));
    // rfind from position 0 can match only at the very start, so this asks whether the filter
    // begins with the FLAC entry.
    EXPECT_EQ(strFilter.rfind("FLAC files (*.flac)|*.flac|", 0), 0u) << strFilter;
    EXPECT_EQ(ExportFilterFormat(0), DWORD(EXPORT_DEFAULT_FORMAT));
    EXPECT_EQ(ExportFilterFormat(nFormats + 1), DWORD(EXPORT_DEFAULT_FORMAT));
    std::vector<DWORD> filterFormats;
    for (DWORD n = 1; n <= nFormats; ++n)
        filterFormats.push_back(ExportFilterFormat(n));
    // The filter puts the default first and so need not follow the table's order. Sorted, the list
    // must read 0, 1, 2 and so on: a format listed twice or left out shows as a wrong value at
    // some index in the loop below.
    std::sort(filterFormats.begin(), filterFormats.end());
    const std::string strUsage = theApp.GetUsage("Tunvane").Str();
    for (DWORD i = 0; i < nFormats; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(filterFormats[i], i); // each format once among the types
        ASSERT_TRUE(BASSMODX_GetExportFormat(i, &info));
        // The bar ends the match at the end of the type's caption, so a longer caption that merely
        // starts the same does not pass.
        EXPECT_NE(strFilter.find(std::string(info.filter) + "|"), std::string::npos);
        std::string strExtensions = info.extensions;
        std::size_t nStart = 0;
        while (nStart < strExtensions.size()) {
            // The last extension has no blank after it: find then gives npos, which min turns into
            // the string's end. "ogg oga" gives 0 to 3, then 4 to 7, and nStart becomes 8, which
            // ends the loop.
            std::size_t nEnd = std::min(strExtensions.find(' ', nStart), strExtensions.size());
            const std::string strExtension = strExtensions.substr(nStart, nEnd - nStart);
            // Starts as a number that no row here expects, so a lookup that answers TRUE without
            // setting the format is caught.
            DWORD dwFormat = 99;
            EXPECT_TRUE(ExportFormatFromName(strExtension.c_str(), &dwFormat)) << strExtension;
            EXPECT_EQ(dwFormat, i) << strExtension;
            EXPECT_NE(strFilter.find("*." + strExtension), std::string::npos) << strExtension;
            nStart = nEnd + 1;
        }
        EXPECT_NE(strUsage.find(ExportFormatExtension(i)), std::string::npos);
        // A format has no bit depths exactly when it is lossy. The command line's refusal of
        // --bits for MP3 and Ogg Vorbis goes with this.
        EXPECT_EQ(info.lossy, info.depths == 0);
    }
}

// The buttons from the top and the order each plays, as the section buttons play them.
TEST(ExportNames, SectionsInTheButtonsOrder) {
    // Written out again rather than read from g_sections: a change to that table, by which users'
    // section numbers and file names would change too, has to fail here.
    const char* names[] = {"Ambient", "Death", "Ambient #2", "Combat", "Conversation", "Outro"};
    for (int i = 0; i < EXPORT_SECTIONS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_STREQ(ExportSectionName(i), names[i]);
        // The order equals the index only because the table happens to be laid out so; the two are
        // separate fields there.
        EXPECT_EQ(ExportSectionOrder(i), i);
        // A user's number is the index plus one: "1" finds 0 and "6" finds 5.
        EXPECT_EQ(ExportFindSection(std::to_string(i + 1).c_str()), i);
    }
    EXPECT_EQ(ExportSectionName(6), nullptr);
    EXPECT_EQ(ExportFindSection("ambient"), 0);
    // The case of a name is free, but its blank is not.
    EXPECT_EQ(ExportFindSection("Ambient#2"), -1);
    // The whole text must be the number, so "12" is not taken as section 1 with something after
    // it.
    EXPECT_EQ(ExportFindSection("12"), -1);
    EXPECT_EQ(ExportFindSection(""), -1);
}

// music is the name inside the file and file its path; the path's base name serves only when
// nothing usable is left of the music's name. An empty expected means that no name can be made.
struct FileNameRow {
    const char* name;
    const char* music;
    const char* file;
    int section;
    DWORD format;
    std::string expected;
};

TEST(ExportNames, FileNamesTable) {
    // Both long names are held in variables of their own because the rows keep only pointers to
    // their text, which must stay alive through the loop.
    const std::string longName(300, 'x');
    std::string accents;
    // The cut at 200 bytes has to leave 100 whole characters, since half of a two-byte character
    // would not be valid UTF-8.
    for (int i = 0; i < 150; ++i)
        accents += "\xc3\xa9"; // 300 bytes of two-byte characters
    // Some literals are split after a hex escape because the escape takes in as many hex digits as
    // follow: "\x7f" and "b" in one literal would be read as a single escape. In that row ESC, DEL
    // and the two-byte control U+009B each become one underscore, while "[2J" stays as ordinary
    // text.
    const FileNameRow rows[] = {
        {"the music's name", "Gomorra", "/m/g.umx", 0, BASSMODX_FORMAT_FLAC,
         "Gomorra - 1 Ambient.flac"},
        {"each format's extension", "G", "", 2, BASSMODX_FORMAT_WAV, "G - 3 Ambient #2.wav"},
        {"ogg", "G", "", 3, BASSMODX_FORMAT_OGG, "G - 4 Combat.ogg"},
        {"mp3", "G", "", 5, BASSMODX_FORMAT_MP3, "G - 6 Outro.mp3"},
        {"no name: the file's base name", "", "/m/gomorra.umx", 4, BASSMODX_FORMAT_FLAC,
         "gomorra - 5 Conversation.flac"},
        {"a slash is no folder", "AC/DC", "", 1, BASSMODX_FORMAT_FLAC, "AC_DC - 2 Death.flac"},
        {"no hidden file", "..secret", "", 0, BASSMODX_FORMAT_FLAC, "secret - 1 Ambient.flac"},
        {"controls",
         "a\x1b[2J\x7f"
         "b\xc2\x9b"
         "c",
         "", 0, BASSMODX_FORMAT_FLAC, "a_[2J_b_c - 1 Ambient.flac"},
        {"blanks around", "  G  ", "", 0, BASSMODX_FORMAT_FLAC, "G - 1 Ambient.flac"},
        {"only dots and blanks: the file's", " . ", "/m/x.umx", 0, BASSMODX_FORMAT_FLAC,
         "x - 1 Ambient.flac"},
        {"nothing left at all", "", "/m/.umx", 0, BASSMODX_FORMAT_FLAC, "umx - 1 Ambient.flac"},
        {"nothing at all", "", "", 0, BASSMODX_FORMAT_FLAC, "Music - 1 Ambient.flac"},
        {"what FAT, exFAT and Windows refuse", "a<b>c:d\"e/f\\g|h?i*j", "", 0, BASSMODX_FORMAT_FLAC,
         "a_b_c_d_e_f_g_h_i_j - 1 Ambient.flac"},
        {"a device's name", "CON", "", 0, BASSMODX_FORMAT_FLAC, "CON_ - 1 Ambient.flac"},
        {"a device's name in any case", "lpt9", "", 0, BASSMODX_FORMAT_FLAC,
         "lpt9_ - 1 Ambient.flac"},
        {"a device's name before a dot", "Nul.old", "", 0, BASSMODX_FORMAT_FLAC,
         "Nul_.old - 1 Ambient.flac"},
        {"a device's name and a blank before a dot", "aux .x", "", 0, BASSMODX_FORMAT_FLAC,
         "aux_ .x - 1 Ambient.flac"},
        {"no device: longer", "CONSOLE", "", 0, BASSMODX_FORMAT_FLAC, "CONSOLE - 1 Ambient.flac"},
        {"no device: COM0", "COM0", "", 0, BASSMODX_FORMAT_FLAC, "COM0 - 1 Ambient.flac"},
        {"no dot or blank at the end", "The End. . ", "", 0, BASSMODX_FORMAT_FLAC,
         "The End - 1 Ambient.flac"},
        {"the file's base name mended too", "", "/m/prn.umx", 0, BASSMODX_FORMAT_FLAC,
         "prn_ - 1 Ambient.flac"},
        {"a long name is cut", longName.c_str(), "", 0, BASSMODX_FORMAT_FLAC,
         std::string(200, 'x') + " - 1 Ambient.flac"},
        {"cut between characters", accents.c_str(), "", 0, BASSMODX_FORMAT_FLAC,
         accents.substr(0, 200) + " - 1 Ambient.flac"},
        {"no such section", "G", "", 6, BASSMODX_FORMAT_FLAC, ""},
        {"no such format", "G", "", 0, 9, ""},
    };
    for (const FileNameRow& row : rows) {
        SCOPED_TRACE(row.name);
        // The music's name is mended before the section is added. "Nul.old" gets its underscore
        // before the dot, as Windows takes the part before it for the device; COM0 is no such
        // device and stays.
        EXPECT_EQ(ExportFileName(row.music, row.file, row.section, row.format).Str(), row.expected);
    }
}

TEST(ExportNames, FormatsFromNamesAndExtensions) {
    struct Row {
        const char* text;
        // Picks the function under test: TRUE takes text as a format's name, FALSE as a file name
        // whose extension counts.
        BOOL byName;
        BOOL found;
        DWORD format;
    };
    // In a file name only what follows the last dot of the last part counts: "a.b.oga" is Ogg, the
    // dot in "a.flac/x" belongs to a folder, and ".flac" is a name that starts with a dot and has
    // no extension.
    const Row rows[] = {
        {"wav", TRUE, TRUE, BASSMODX_FORMAT_WAV},
        {"FLAC", TRUE, TRUE, BASSMODX_FORMAT_FLAC},
        {"Ogg", TRUE, TRUE, BASSMODX_FORMAT_OGG},
        {"mp3", TRUE, TRUE, BASSMODX_FORMAT_MP3},
        {"aiff", TRUE, FALSE, 0},
        {"", TRUE, FALSE, 0},
        {"out/a.WAV", FALSE, TRUE, BASSMODX_FORMAT_WAV},
        {"a.b.oga", FALSE, TRUE, BASSMODX_FORMAT_OGG},
        {"a.flac/x", FALSE, FALSE, 0},
        {".flac", FALSE, FALSE, 0},
        {"dir/.mp3", FALSE, FALSE, 0},
        {"noext", FALSE, FALSE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        DWORD dwFormat = 77;
        BOOL bFound = row.byName ? ExportFormatFromName(row.text, &dwFormat)
                                 : ExportFormatFromFileName(row.text, &dwFormat);
        EXPECT_EQ(bFound, row.found);
        // When nothing is found the caller's variable must be left alone, so a default set
        // beforehand survives; 77 shows that it was not written.
        EXPECT_EQ(dwFormat, row.found ? row.format : 77);
    }
}

TEST(ExportNames, ARecordingIsCopiedUnlessAnotherFormatIsAsked) {
    struct Row {
        const char* name;
        const char* recording; // its extension; "" for tracker music
        // Whether the user chose a format at all. If FALSE, format is only what the setting
        // happens to hold and must not count: the tracker row with Ogg and no choice gets the
        // default.
        BOOL asked;
        DWORD format; // the one asked
        DWORD expected;
    };
    // A copy keeps the recording as it is, so it is preferred whenever the format asked is the
    // recording's own. MP2 can never be that, as no export format writes it, so any format asked
    // there means decoding.
    const Row rows[] = {
        {"nothing asked: the copy", "ogg", FALSE, BASSMODX_FORMAT_FLAC, BASSMODX_FORMAT_AS_IS},
        {"its own format asked: the copy", "ogg", TRUE, BASSMODX_FORMAT_OGG, BASSMODX_FORMAT_AS_IS},
        {"its own, a WAV", "wav", TRUE, BASSMODX_FORMAT_WAV, BASSMODX_FORMAT_AS_IS},
        {"its own, an MP3", "mp3", TRUE, BASSMODX_FORMAT_MP3, BASSMODX_FORMAT_AS_IS},
        {"another: decoded", "ogg", TRUE, BASSMODX_FORMAT_FLAC, BASSMODX_FORMAT_FLAC},
        {"an MP2 has no writer: any asked decodes", "mp2", TRUE, BASSMODX_FORMAT_MP3,
         BASSMODX_FORMAT_MP3},
        {"an MP2 with nothing asked: the copy", "mp2", FALSE, BASSMODX_FORMAT_FLAC,
         BASSMODX_FORMAT_AS_IS},
        {"tracker music, nothing asked: the default", "", FALSE, BASSMODX_FORMAT_OGG,
         EXPORT_DEFAULT_FORMAT},
        {"tracker music, asked", "", TRUE, BASSMODX_FORMAT_WAV, BASSMODX_FORMAT_WAV},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ExportFormatFor(row.recording, row.asked, row.format), row.expected);
    }
    // The copy's name takes the recording's extension.
    EXPECT_EQ(ExportFileNameAs("Gomorra", "/m/g.umx", 0, "ogg").Str(), "Gomorra - 1 Ambient.ogg");
    // Tracker music has no recording to copy and so no extension for one: the answer is an empty
    // name, not a name without an extension.
    EXPECT_EQ(ExportFileNameAs("Gomorra", "/m/g.umx", 0, "").Str(), "");
}

TEST(ExportNames, DefaultSettings) {
    BASSMODX_EXPORT how;
    // Section index 3 gives order 3 and the title "Combat", but track 4, as tracks count from 1
    // like the numbers in the file names.
    ExportDefaultSettings(&how, 3, "Gomorra");
    EXPECT_EQ(how.order, 3u);
    // Plain numbers here, not the EXPORT_DEFAULT constants, so that a changed default is noticed.
    EXPECT_EQ(how.loops, 2u);
    EXPECT_EQ(how.fade, 10.0f);
    EXPECT_EQ(how.format, DWORD(BASSMODX_FORMAT_FLAC));
    EXPECT_EQ(how.freq, 44100u);
    EXPECT_STREQ(how.title, "Combat");
    EXPECT_STREQ(how.album, "Gomorra");
    EXPECT_EQ(how.track, 4u);
}

// What the messages say for each cause the library reports: words a person can act on, the
// folder named where the folder is the cause.
TEST(ExportNames, ReasonsInWords) {
    struct Row {
        int error, system;
        // Picks the side that failed, as the same system code reads differently on each: EACCES on
        // reading is about the file, on writing about the folder it was to go in.
        BOOL writing;
        std::string why;
    };
    // The folder named in the writing rows is the target's own, "/m/out" out of "/m/out/a.wav". A
    // full disk and a used-up quota share one text, and where the system code is 0 the library's
    // code alone decides.
    const Row rows[] = {
        {BASS_ERROR_FILEOPEN, ENOENT, FALSE, "it does not exist"},
        {BASS_ERROR_FILEOPEN, EACCES, FALSE, "no permission to read it"},
        {BASS_ERROR_FILEOPEN, EISDIR, FALSE, "it is a folder"},
        {BASS_ERROR_FILEOPEN, ESPIPE, FALSE, "it is not a regular file"},
        {BASS_ERROR_FORMAT, 0, FALSE,
         "it is not music Tunvane can play (a UMX package of MOD, S3M, XM or IT music, or of an "
         "Ogg Vorbis, MP3, MP2 or WAV recording)"},
        {BASS_ERROR_MEM, 0, FALSE, "it is larger than 512 MiB, or memory ran out"},
        {BASS_ERROR_CREATE, ENOSPC, TRUE, "the disk is full"},
        {BASS_ERROR_CREATE, EDQUOT, TRUE, "the disk is full"},
        {BASS_ERROR_CREATE, EACCES, TRUE, "no permission to write in /m/out"},
        {BASS_ERROR_CREATE, EROFS, TRUE, "/m/out is on a disk that is read-only"},
        {BASS_ERROR_CREATE, ENOENT, TRUE, "the folder /m/out does not exist"},
        {BASS_ERROR_CREATE, EISDIR, TRUE, "it is a folder"},
        {BASS_ERROR_CREATE, EPIPE, TRUE, "the program reading it has closed it"},
        {BASS_ERROR_CREATE, ESPIPE, TRUE,
         "WAV needs a file it can seek in, and this is a pipe: FLAC, Ogg Vorbis and MP3 can "
         "be written to one"},
        {BASS_ERROR_NOTAVAIL, 0, TRUE, "this build cannot write WAV files"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.why);
        // The format is WAV for each writing row; it matters to the two texts that name it, a pipe
        // that cannot be sought in and a build without the writer.
        CString strWhy = row.writing ? ExportWriteReason("/m/out/a.wav", BASSMODX_FORMAT_WAV,
                                                         row.error, row.system)
                                     : ExportReadReason("/m/none.umx", row.error, row.system);
        EXPECT_EQ(strWhy.Str(), row.why);
    }
}

TEST(CommandLineTexts, TimesJsonAndTerminalText) {
    struct TimeRow {
        double seconds;
        const char* text;
    };
    // Rounded to whole milliseconds before the minutes are split off: 59.9996 s becomes 60000 ms
    // and so "1:00.000", never "0:60.000". Minutes run on past 59 with no hours, and a negative
    // time, as the library answers without a music, shows as zero.
    const TimeRow times[] = {{0, "0:00.000"},
                             {83.4567, "1:23.457"},
                             {59.9996, "1:00.000"},
                             {3600, "60:00.000"},
                             {-1, "0:00.000"}};
    for (const TimeRow& row : times)
        EXPECT_EQ(CmdLineTime(row.seconds).Str(), row.text) << row.seconds;

    // One text in its two written forms: json is the complete string with its quotes, from which a
    // script gets the characters back, and printable is for the terminal, where control characters
    // must not act.
    struct TextRow {
        const char* name;
        const char* text;
        const char* json;
        const char* printable;
    };
    // Bytes that form no valid UTF-8 are replaced one by one: the overlong slash gives two marks,
    // the surrogate three. A valid control character such as U+009B is two bytes but one
    // character, and gives one. In the terminal form a line break and a tab become "?" too, so a
    // name cannot leave its line.
    const TextRow texts[] = {
        {"plain", "Gomorra", "\"Gomorra\"", "Gomorra"},
        {"quotes and backslashes", "a\"b\\c", "\"a\\\"b\\\\c\"", "a\"b\\c"},
        {"C0 controls", "a\nb\tc\x01\x1b[2J", "\"a\\nb\\tc\\u0001\\u001b[2J\"", "a?b?c??[2J"},
        {"DEL and C1 controls",
         "a\x7f"
         "b\xc2\x9b"
         "c",
         "\"a\\u007fb\\u009bc\"", "a?b?c"},
        {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5\"",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xb5"},
        {"a byte of no character",
         "a\xff"
         "b",
         "\"a\\ufffdb\"", "a?b"},
        {"an overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"", "??"},
        {"a surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", "???"},
        {"cut short", "a\xe2\x82", "\"a\\ufffd\\ufffd\"", "a??"},
    };
    for (const TextRow& row : texts) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CmdLineJsonString(row.text).Str(), row.json);
        EXPECT_EQ(CmdLinePrintable(row.text).Str(), row.printable);
    }
}

} // namespace
