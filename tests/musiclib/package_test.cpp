// The package reader, as tables: packages of every shipped version and layout play the music
// the game's rule takes, exactly as libopenmpt plays that module bare; packages that hold no
// music that plays, and hostile ones (every point a small package can be cut at, counts and
// offsets out of range, references to nothing), are refused with BASS_ERROR_FORMAT.
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

#include "fixtures.h"
#include "playback/bassmodx.h"

namespace tunvane::test {
namespace {

Bytes ModuleA() {
    return SectionModule(mw::Format::IT);
}
Bytes ModuleB() {
    return SustainModule(mw::Format::XM);
}

Bytes Ogg() {
    Bytes b = Recording(SF_FORMAT_OGG | SF_FORMAT_VORBIS);
    EXPECT_FALSE(b.empty()) << "libsndfile wrote no Ogg Vorbis";
    return b;
}
Bytes Wav() {
    Bytes b = Recording(SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_FALSE(b.empty()) << "libsndfile wrote no WAV";
    return b;
}
Bytes Mp3() {
    return Recording(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III);
}
Bytes Mp2() {
    Bytes b = Recording(kMp2);
    EXPECT_FALSE(b.empty()) << "twolame wrote no MPEG Layer II";
    return b;
}

Bytes Package(const Bytes& music, std::uint16_t version, mw::UmxOptions o = {}) {
    return mw::WrapUmx(music, mw::Format::IT, version, o);
}

// ---- packages that play

struct PlaysCase {
    const char* name;
    std::function<Bytes()> package;
    std::function<Bytes()> plays; // the module heard, bare
    const char* chosen;           // the name of the export that plays
};

mw::UmxOptions Decoy() {
    mw::UmxOptions o;
    o.decoyBefore = ModuleB();
    return o;
}

mw::UmxOptions Then(const Bytes& bytes, const char* formatName) {
    mw::UmxOptions o;
    o.musicAfter.push_back({bytes, formatName, "Second"});
    return o;
}

mw::UmxOptions First(const char* formatName, const Bytes& second) {
    mw::UmxOptions o = Then(second, "xm");
    o.formatName = formatName;
    return o;
}

std::vector<PlaysCase> PlaysCases() {
    std::vector<PlaysCase> cases = {
        // The first Music export in export-table order that holds a module: a Sound export
        // before it holding a module of the music's name is not music.
        {"DecoyBefore_v61", [] { return Package(ModuleA(), 61, Decoy()); }, ModuleA, "Song"},
        {"DecoyBefore_v69", [] { return Package(ModuleA(), 69, Decoy()); }, ModuleA, "Song"},
        {"TwoMusic_v62", [] { return Package(ModuleA(), 62, Then(ModuleB(), "xm")); }, ModuleA,
         "Song"},
        {"TwoMusic_v68", [] { return Package(ModuleA(), 68, Then(ModuleB(), "xm")); }, ModuleA,
         "Song"},
        // Music that holds no bytes is passed over, by libopenmpt and the reader alike.
        {"EmptyThenModule", [] { return Package({}, 69, First("it", ModuleB())); }, ModuleB,
         "Second"},
        {"TexturesBefore",
         [] {
             mw::UmxOptions o;
             o.extraExportsBefore = 3;
             return Package(ModuleA(), 63, o);
         },
         ModuleA, "Song"},
    };
    // Unreal 61-63 (62 in some releases), 64-67 where the names get their length, Unreal
    // Tournament 68-69, and the later layouts of the music object (100+, 120+).
    static const char* const kVersionNames[] = {"v60", "v61", "v62", "v63",  "v64",  "v65", "v66",
                                                "v67", "v68", "v69", "v100", "v120", "v128"};
    const std::uint16_t versions[] = {60, 61, 62, 63, 64, 65, 66, 67, 68, 69, 100, 120, 128};
    for (std::size_t i = 0; i < std::size(versions); ++i) {
        const std::uint16_t v = versions[i];
        cases.push_back({kVersionNames[i], [v] { return Package(ModuleA(), v); }, ModuleA, "Song"});
    }
    return cases;
}

class PackagePlays : public OfflineLibrary<::testing::TestWithParam<PlaysCase>> {};

TEST_P(PackagePlays, AsTheModuleBare) {
    const PlaysCase& c = GetParam();
    const Bytes package = c.package();
    const Bytes module = c.plays();
    ASSERT_TRUE(LoadBytes(package, BASS_MUSIC_LOOP)) << BASSMOD_ErrorGetCode();
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::size_t n = kFreq / 2;
    std::vector<float> got = Pull(n);
    std::vector<float> want = Reference(module, true, n);
    EXPECT_EQ(FirstDifference(got, 0, want, 0, 2 * n), -1);

    // What --sections says it holds: the export that plays, and only that one, marked.
    const std::string path = TempDir() + "/holds-" + c.name + ".umx";
    ASSERT_TRUE(WriteFile(path, package));
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(path.c_str(), &info)) << BASSMOD_ErrorGetCode();
    // Read from its open file for each instance, as a big package is: the same music.
    BASSMOD_MusicFree();
    Pull(kRowFrames); // its fade
    BASSMOD_TestSetStreamFrom(1);
    const BOOL fromFile = BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP);
    BASSMOD_TestSetStreamFrom(0);
    unlink(path.c_str());
    ASSERT_TRUE(fromFile) << BASSMOD_ErrorGetCode();
    ASSERT_TRUE(BASSMOD_MusicPlay());
    EXPECT_EQ(FirstDifference(Pull(n), 0, want, 0, 2 * n), -1) << "read from the file";
    const std::string holds = info.package;
    const std::size_t at = holds.find(std::string("Music \"") + c.chosen + "\" (");
    ASSERT_NE(at, std::string::npos) << holds;
    const std::size_t plays = holds.find("plays)");
    EXPECT_EQ(plays, holds.find("plays)", at)) << holds;
    EXPECT_LT(plays, holds.find(';', at)) << holds;
    EXPECT_EQ(holds.find("plays)", plays + 1), std::string::npos) << holds;
}

INSTANTIATE_TEST_SUITE_P(Packages, PackagePlays, ::testing::ValuesIn(PlaysCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PackageHolds, BareModuleSaysNothing) {
    const std::string path = TempDir() + "/bare.it";
    ASSERT_TRUE(WriteFile(path, ModuleA()));
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(path.c_str(), &info));
    unlink(path.c_str());
    EXPECT_STREQ(info.package, "");
}

// ---- packages refused

// Byte offsets of a package's tables, from its header.
std::uint32_t HeaderField(const Bytes& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}
void SetHeaderField(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
constexpr std::size_t kNameCount = 12, kNameOffset = 16, kExportCount = 20, kExportOffset = 24,
                      kImportCount = 28, kImportOffset = 32;

Bytes WithField(std::size_t at, std::uint32_t v) {
    Bytes b = Package(ModuleA(), 69);
    SetHeaderField(b, at, v);
    return b;
}
Bytes FieldPastEnd(std::size_t at) {
    Bytes b = Package(ModuleA(), 69);
    SetHeaderField(b, at, static_cast<std::uint32_t>(b.size()));
    return b;
}
// The first byte of the first entry of a table (a one-byte compact index in the writer's
// packages) replaced.
Bytes WithTableByte(std::size_t offsetField, std::uint8_t v) {
    Bytes b = Package(ModuleA(), 68);
    b[HeaderField(b, offsetField)] = v;
    return b;
}

struct RefusedCase {
    const char* name;
    std::function<Bytes()> package;
};

const RefusedCase kRefused[] = {
    // Music that is neither a module nor a recording libsndfile reads: a codec to come,
    // garbage, and packages with no music at all.
    {"FutureCodec",
     [] {
         mw::UmxOptions o;
         o.formatName = "flac";
         Bytes b = RandomBytes(2000, 3);
         std::memcpy(b.data(), "fLaC", 4);
         return Package(b, 69, o);
     }},
    {"GarbageMusic", [] { return Package(RandomBytes(5000, 4), 69); }},
    {"EmptyMusic", [] { return Package({}, 69); }},
    {"SoundPackage",
     [] {
         mw::UmxOptions o = Decoy();
         o.includeMusic = false;
         return Package(ModuleA(), 69, o);
     }},
    {"TexturesOnly",
     [] {
         mw::UmxOptions o;
         o.includeMusic = false;
         o.extraExportsBefore = 2;
         return Package(ModuleA(), 62, o);
     }},
    {"PreReleaseVersion", [] { return Package(ModuleA(), 59); }},
    // The first music that holds bytes is the one that plays; libopenmpt gives up there as
    // well, and plays no module after it.
    {"GarbageThenModule", [] { return Package(RandomBytes(3000, 7), 69, First("it", ModuleB())); }},
    // Counts and offsets out of range.
    {"NameCountHuge", [] { return WithField(kNameCount, 0xFFFFFFFF); }},
    {"ExportCountHuge", [] { return WithField(kExportCount, 0xFFFFFFFF); }},
    {"ImportCountHuge", [] { return WithField(kImportCount, 0x7FFFFFFF); }},
    {"NameCountZero", [] { return WithField(kNameCount, 0); }},
    {"ExportCountZero", [] { return WithField(kExportCount, 0); }},
    {"ImportCountZero", [] { return WithField(kImportCount, 0); }},
    {"NameOffsetPastEnd", [] { return FieldPastEnd(kNameOffset); }},
    {"ExportOffsetPastEnd", [] { return FieldPastEnd(kExportOffset); }},
    {"ImportOffsetPastEnd", [] { return FieldPastEnd(kImportOffset); }},
    {"ExportOffsetFar", [] { return WithField(kExportOffset, 0xFFFFFFF0); }},
    {"MusicPastEnd",
     [] {
         mw::UmxOptions o;
         o.musicSerialOffsetPastEnd = true;
         return Package(ModuleA(), 69, o);
     }},
    // References to nothing: a class index past the imports or the exports, a name index past
    // the names, a compact index too long for 32 bits.
    {"ClassPastImports", [] { return WithTableByte(kExportOffset, 0xBF); }},
    {"ClassPastExports", [] { return WithTableByte(kExportOffset, 0x3F); }},
    {"ImportNamePastNames", [] { return WithTableByte(kImportOffset, 0x3F); }},
    {"CompactOverflow",
     [] {
         Bytes b = Package(ModuleA(), 68);
         const std::size_t at = HeaderField(b, kExportOffset);
         const std::uint8_t big[] = {0x7F, 0xFF, 0xFF, 0xFF, 0x7F};
         std::memcpy(b.data() + at, big, sizeof big);
         return b;
     }},
};

class PackageRefused : public OfflineLibrary<::testing::TestWithParam<RefusedCase>> {};

TEST_P(PackageRefused, WithFormatError) {
    const Bytes b = GetParam().package();
    ASSERT_FALSE(b.empty());
    EXPECT_FALSE(LoadBytes(b, BASS_MUSIC_LOOP));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FORMAT);
    EXPECT_EQ(BASSMOD_MusicIsActive(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Packages, PackageRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- recordings

struct RecordingCase {
    const char* name;
    std::function<Bytes()> music;
    const char* formatName; // the package's hint (content decides)
    DWORD rate;             // the output's
};

std::vector<float> Decoded(const Bytes& music) {
    return DecodedRecording(music);
}

const RecordingCase kRecordings[] = {
    {"Ogg_SameRate", Ogg, "ogg", 22050},        {"Ogg_Resampled", Ogg, "ogg", 44100},
    {"OggEvent_SameRate", Ogg, "event", 22050}, {"Wav_SameRate", Wav, "wav", 22050},
    {"Wav_Resampled", Wav, "wav", 44100},       {"Mp3_SameRate", Mp3, "mp3", 22050},
    {"Mp3_Resampled", Mp3, "mp3", 44100},       {"Mp2_SameRate", Mp2, "mp2", 22050},
    {"Mp2_Resampled", Mp2, "mp2", 44100},
};

class RecordingPlays : public ::testing::TestWithParam<RecordingCase> {
protected:
    void SetUp() override { ASSERT_TRUE(BASSMOD_TestInitOffline(GetParam().rate, 512)); }
    void TearDown() override {
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
    // The decoded music as the library should play it: at the output's rate (twice the
    // recording's, read at every other frame where the rates differ).
    double Error(const std::vector<float>& heard, std::size_t heardFrom,
                 const std::vector<float>& ref, std::size_t from, std::size_t to) const {
        const std::size_t k = GetParam().rate / 22050;
        double worst = 0.0;
        for (std::size_t i = from; i < to; ++i) {
            const std::size_t at = 2 * (heardFrom + k * i);
            const float d =
                std::max(std::fabs(heard[at] - ref[i]), std::fabs(heard[at + 1] - ref[i]));
            worst = std::max(worst, static_cast<double>(d));
        }
        return worst;
    }
    // The resampler's error (a 90 % band sinc, against the frames it passes through), or
    // none at the recording's own rate.
    double Tolerance() const { return GetParam().rate == 22050 ? 0.0 : 2e-3; }
    // At the ends, the converter's filter meets the recording's edges.
    std::size_t Edge() const { return GetParam().rate == 22050 ? 0 : 64; }
};

TEST_P(RecordingPlays, AsLibsndfileDecodesIt) {
    const Bytes music = GetParam().music();
    if (music.empty()) {
        GTEST_SKIP() << "this libsndfile writes no such recording";
    }
    const std::vector<float> ref = Decoded(music);
    ASSERT_FALSE(ref.empty());
    mw::UmxOptions o;
    o.formatName = GetParam().formatName;
    ASSERT_TRUE(LoadBytes(Package(music, 69, o), BASS_MUSIC_LOOP)) << BASSMOD_ErrorGetCode();
    const std::size_t k = GetParam().rate / 22050;
    const std::size_t n = ref.size() * k;
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::vector<float> heard = Pull(2 * n + 4096);
    EXPECT_LE(Error(heard, 0, ref, Edge(), ref.size() - Edge()), Tolerance());
    // Looped at its end: the start again, and no step at the seam beyond the music's own.
    EXPECT_LE(Error(heard, n, ref, Edge(), ref.size() - Edge()), Tolerance());
    EXPECT_LE(MaxStep(heard, n - 8, n + 8), 1.05 * MaxStep(heard, 0, n) + 1e-6);
    // Past the only order: refused as a module's missing order is.
    EXPECT_FALSE(BASSMOD_MusicSetPosition(1));
    EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    // Order 0 again: from the start, once the fade from where it was is over.
    ASSERT_TRUE(SetPositionWithSpare(0));
    const std::vector<float> again = Pull(n);
    // (The old instance, a tail, fades out within a callback and its fade: well under 0.1 s.)
    const std::size_t fade = GetParam().rate / 10;
    EXPECT_LE(Error(again, 0, ref, fade / k + Edge(), ref.size() - Edge()), Tolerance());

    // From a package read from its open file, as a big one is: decoded from the file once.
    BASSMOD_MusicFree();
    Pull(GetParam().rate / 10); // its fade
    const std::string path = TempDir() + "/recording.umx";
    ASSERT_TRUE(WriteFile(path, Package(music, 69, o)));
    BASSMOD_TestSetStreamFrom(1);
    const BOOL fromFile = BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP);
    BASSMOD_TestSetStreamFrom(0);
    unlink(path.c_str());
    ASSERT_TRUE(fromFile) << BASSMOD_ErrorGetCode();
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::vector<float> read = Pull(n);
    EXPECT_LE(Error(read, 0, ref, Edge(), ref.size() - Edge()), Tolerance());
}

TEST_P(RecordingPlays, CutShortPlaysWhatIsWholeOrIsRefused) {
    const Bytes music = GetParam().music();
    if (music.empty()) {
        GTEST_SKIP() << "this libsndfile writes no such recording";
    }
    const std::vector<float> ref = Decoded(music);
    for (const std::size_t keep : {music.size() / 2, music.size() * 9 / 10}) {
        const Bytes cut(music.begin(), music.begin() + static_cast<std::ptrdiff_t>(keep));
        mw::UmxOptions o;
        o.formatName = GetParam().formatName;
        if (!LoadBytes(Package(cut, 69, o), 0)) {
            EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FORMAT) << "cut at " << keep;
            continue;
        }
        const std::vector<float> part = Decoded(cut);
        ASSERT_LE(part.size(), ref.size());
        const std::size_t k = GetParam().rate / 22050;
        ASSERT_TRUE(BASSMOD_MusicPlay());
        const std::vector<float> heard = Pull(k * ref.size() + 4096);
        // What it plays is the whole recording's start, and nothing after what is whole.
        EXPECT_LE(Error(heard, 0, ref, Edge(), part.size() - Edge()), Tolerance() + 1e-3)
            << "cut at " << keep;
        EXPECT_EQ(MaxAbs(heard, k * part.size() + 256, heard.size() / 2), 0.0) << "cut at " << keep;
        BASSMOD_MusicFree();
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingPlays, ::testing::ValuesIn(kRecordings),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- loops the recording's tags mark

// The frame at which the tone has played n whole cycles (its phase is 2 pi (220 t + 220 t^2)):
// a loop between two such frames is as smooth as the tone, so that its seam can be judged.
std::uint32_t CycleFrame(int n) {
    const double t = (-1.0 + std::sqrt(1.0 + 4.0 * n / 220.0)) / 2.0;
    return static_cast<std::uint32_t>(std::lround(t * kRecordingRate));
}

RecordingTags OggTags(std::string start, std::string length) {
    RecordingTags t;
    t.loopStart = std::move(start);
    t.loopLength = std::move(length);
    return t;
}
RecordingTags WavLoop(std::uint32_t start, std::uint32_t length) {
    RecordingTags t;
    t.wavStart = start;
    t.wavLength = length;
    return t;
}

const std::uint32_t kLoopStart = CycleFrame(20);
const std::uint32_t kLoopLength = CycleFrame(120) - CycleFrame(20);

struct LoopCase {
    const char* name;
    int format;
    RecordingTags tags;
    DWORD rate;  // the output's
    bool tagged; // the tags are taken: else it loops at its end
};

const int kOggFormat = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
const int kWavFormat = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
const std::string kStart = std::to_string(kLoopStart);
const std::string kLength = std::to_string(kLoopLength);

const LoopCase kLoops[] = {
    {"Ogg_SameRate", kOggFormat, OggTags(kStart, kLength), 22050, true},
    {"Ogg_Resampled", kOggFormat, OggTags(kStart, kLength), 44100, true},
    {"Wav_SameRate", kWavFormat, WavLoop(kLoopStart, kLoopLength), 22050, true},
    {"Wav_Resampled", kWavFormat, WavLoop(kLoopStart, kLoopLength), 44100, true},
    // To the last frame exactly: taken.
    {"Ogg_ToTheEnd", kOggFormat, OggTags(kStart, std::to_string(kRecordingFrames - kLoopStart)),
     22050, true},
    // Tags that mark nothing inside the recording: the end is the loop, as with none.
    {"Ogg_StartPastTheEnd", kOggFormat, OggTags("20000", "100"), 22050, false},
    {"Ogg_LengthPastTheEnd", kOggFormat, OggTags(kStart, "99999"), 22050, false},
    {"Ogg_ZeroLength", kOggFormat, OggTags(kStart, "0"), 22050, false},
    {"Ogg_Garbage", kOggFormat, OggTags("12x", "abc"), 22050, false},
    {"Ogg_Negative", kOggFormat, OggTags("-5", kLength), 22050, false},
    {"Ogg_Huge", kOggFormat, OggTags("99999999999999999999999", kLength), 22050, false},
    {"Ogg_LengthAlone", kOggFormat, OggTags("", kLength), 22050, false},
    {"Wav_PastTheEnd", kWavFormat, WavLoop(10000, 5000), 22050, false},
};

class RecordingLoop : public ::testing::TestWithParam<LoopCase> {
protected:
    void SetUp() override { ASSERT_TRUE(BASSMOD_TestInitOffline(GetParam().rate, 512)); }
    void TearDown() override {
        BASSMOD_MusicFree();
        BASSMOD_Free();
    }
};

TEST_P(RecordingLoop, GoesBackWhereTheTagsSay) {
    const LoopCase& c = GetParam();
    const Bytes music = Recording(c.format, c.tags);
    ASSERT_FALSE(music.empty());
    const std::vector<float> ref = DecodedRecording(music);
    ASSERT_EQ(ref.size(), kRecordingFrames);
    std::size_t start = 0, end = kRecordingFrames;
    if (c.tagged) {
        const bool wav = c.tags.wavLength != 0;
        start = wav ? c.tags.wavStart : std::stoul(c.tags.loopStart);
        end = start + (wav ? c.tags.wavLength : std::stoul(c.tags.loopLength));
    }
    const std::size_t loop = end - start;

    const std::string path = TempDir() + "/loop.umx";
    ASSERT_TRUE(WriteFile(path, Package(music, 69)));
    BASSMODX_SECTIONINFO info;
    ASSERT_TRUE(BASSMODX_GetSections(path.c_str(), &info)) << BASSMOD_ErrorGetCode();
    EXPECT_EQ(info.loopTagged, c.tagged ? TRUE : FALSE);
    EXPECT_EQ(info.loopTagStart, c.tagged ? start : 0);
    EXPECT_EQ(info.loopTagFrames, c.tagged ? loop : 0);
    EXPECT_EQ(info.recordingFrames, kRecordingFrames);
    // Its one section loops there, counted at the sections' rate.
    ASSERT_TRUE(info.sections[0].present);
    EXPECT_TRUE(info.sections[0].loops);
    EXPECT_EQ(info.sections[0].loopStartFrame, 2 * start);
    EXPECT_EQ(info.sections[0].loopFrames, 2 * loop);
    for (int order = 1; order < BASSMODX_SECTIONS; ++order) {
        EXPECT_FALSE(info.sections[order].present) << order;
    }
    unlink(path.c_str());

    ASSERT_TRUE(LoadBytes(Package(music, 69), BASS_MUSIC_LOOP)) << BASSMOD_ErrorGetCode();
    ASSERT_TRUE(BASSMOD_MusicPlay());
    const std::size_t k = c.rate / kRecordingRate;
    const std::vector<float> heard = Pull(k * (end + 2 * loop) + 4096);
    // The resampler's error away from the recording's edges, none at its own rate.
    const double tolerance = k == 1 ? 0.0 : 2e-3;
    const std::size_t edge = k == 1 ? 0 : 64;
    const auto worst = [&](std::size_t heardFrom, std::size_t refFrom, std::size_t n) {
        double w = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 2 * (heardFrom + k * i);
            w = std::max({w, static_cast<double>(std::fabs(heard[at] - ref[refFrom + i])),
                          static_cast<double>(std::fabs(heard[at + 1] - ref[refFrom + i]))});
        }
        return w;
    };
    EXPECT_LE(worst(k * edge, edge, end - 2 * edge), tolerance);
    // Past the loop's end: the loop's start, exactly (across the seam too at its own rate),
    // twice over.
    for (int pass = 0; pass < 2; ++pass) {
        const std::size_t from = k * (end + pass * loop);
        EXPECT_LE(worst(from + k * edge, start + edge, loop - 2 * edge), tolerance) << pass;
        EXPECT_LE(MaxStep(heard, from - 8 * k, from + 8 * k),
                  1.05 * MaxStep(heard, 0, k * end) + 1e-6)
            << pass;
    }
}

INSTANTIATE_TEST_SUITE_P(Recordings, RecordingLoop, ::testing::ValuesIn(kLoops),
                         [](const auto& info) { return std::string(info.param.name); });

// A small package cut at every byte: none of the cuts plays (the tables lie after the music,
// as the engine writes them, so every cut loses a part the package refers to).
class PackageCut : public OfflineLibrary<::testing::TestWithParam<std::uint16_t>> {};

TEST_P(PackageCut, AtEveryByte) {
    mw::Module m;
    m.title = "cut";
    m.samples.push_back(mw::MakeSquare("sq", 32, 4, 12000, true));
    const int p = m.AddPattern(16);
    m.patterns[p].At(0, 0) = {mw::kNoteC5, 1, 48, mw::Effect::None, 0};
    m.orders = {p};
    const Bytes whole = Package(mw::Write(m, mw::Format::IT), GetParam());
    ASSERT_TRUE(LoadBytes(whole, BASS_MUSIC_LOOP)) << BASSMOD_ErrorGetCode();
    BASSMOD_MusicFree();
    // In memory, and read from the open file as a big package is.
    const std::string path = TempDir() + "/cut.umx";
    for (std::size_t n = 1; n < whole.size(); ++n) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        ASSERT_FALSE(LoadBytes(cut, BASS_MUSIC_LOOP)) << "cut at " << n;
        ASSERT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FORMAT) << "cut at " << n;
        ASSERT_TRUE(WriteFile(path, cut));
        BASSMOD_TestSetStreamFrom(1);
        const BOOL fromFile = BASSMOD_MusicLoad(FALSE, path.c_str(), 0, 0, BASS_MUSIC_LOOP);
        BASSMOD_TestSetStreamFrom(0);
        ASSERT_FALSE(fromFile) << "cut at " << n << ", from the file";
        ASSERT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_FORMAT) << "cut at " << n << ", from the file";
    }
    unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Versions, PackageCut, ::testing::Values(61, 63, 64, 69, 100, 120),
                         [](const auto& info) { return "v" + std::to_string(info.param); });

} // namespace
} // namespace tunvane::test
