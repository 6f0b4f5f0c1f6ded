// The fuzzer's seed corpus, written by the repository's own module and tone writers.
#include "seeds.h"

#include "modwriter/modwriter.h"
#include "modwriter/tone.h"

#include <cstdio>
#include <utility>

namespace tunvane::fuzz {
namespace {

namespace mw = tunvane::modwriter;

// Smaller than the standard fixtures so that the fuzzer spends its time on structure, not on
// sample data: one short sample, one pattern of 16 rows, a jump back to the start.
mw::Module Tiny(int channels) {
    mw::Module m;
    m.title = "tiny";
    m.channels = channels;
    m.samples.push_back(mw::MakeSquare("sq", 32, 4, 12000, true));
    int p = m.AddPattern(16);
    m.patterns[p].At(0, 0) = {mw::kNoteC5, 1, 48, mw::Effect::None, 0};
    m.patterns[p].At(4, channels - 1) = {mw::kNoteC5 + 7, 1, mw::kNoVolume, mw::Effect::VolumeSlide,
                                         0x02};
    m.patterns[p].At(15, 0).effect = mw::Effect::Jump;
    m.orders = {p};
    return m;
}

struct Fixture {
    const char* name;
    mw::Module module;
};

} // namespace

std::vector<Seed> MakeSeeds() {
    const Fixture fixtures[] = {
        {"sections", mw::MakeSectionFixture()},
        {"sustain", mw::MakeSustainFixture()},
        {"tiny", Tiny(4)},
    };
    const mw::Format formats[] = {mw::Format::MOD, mw::Format::S3M, mw::Format::XM, mw::Format::IT};
    // Unreal 61-63, Unreal Tournament 68-69, and 64 where the name table changes its form.
    const std::uint16_t versions[] = {61, 62, 63, 64, 68, 69};

    std::vector<Seed> seeds;
    for (const Fixture& f : fixtures) {
        for (mw::Format format : formats) {
            std::vector<std::uint8_t> module = mw::Write(f.module, format);
            std::string stem = std::string(f.name) + "-" + mw::FormatName(format);
            seeds.push_back({stem + "-bare." + mw::FormatName(format), module});
            for (std::uint16_t v : versions) {
                char suffix[32];
                std::snprintf(suffix, sizeof suffix, "-umx%u.umx", unsigned(v));
                seeds.push_back({stem + suffix, mw::WrapUmx(module, format, v)});
            }
        }
    }
    // Packages whose layout the loader has to search: exports before the music, no music.
    std::vector<std::uint8_t> tinyIt = mw::Write(Tiny(4), mw::Format::IT);
    mw::UmxOptions before;
    before.extraExportsBefore = 2;
    seeds.push_back(
        {"tiny-it-exports-before.umx", mw::WrapUmx(tinyIt, mw::Format::IT, 69, before)});
    mw::UmxOptions none;
    none.includeMusic = false;
    none.extraExportsBefore = 1;
    seeds.push_back({"no-music.umx", mw::WrapUmx(tinyIt, mw::Format::IT, 69, none), false});
    mw::UmxOptions past;
    past.musicSerialOffsetPastEnd = true;
    seeds.push_back({"offset-past-end.umx", mw::WrapUmx(tinyIt, mw::Format::IT, 68, past), false});
    // The package reader's layouts: the later versions of the music object, a Sound decoy
    // before the music, further Music exports after it, empty music before it, and music
    // that is not a module (Ogg pages under the name "event", garbage).
    for (std::uint16_t v : {60, 65, 100, 120}) {
        seeds.push_back(
            {"tiny-it-umx" + std::to_string(v) + ".umx", mw::WrapUmx(tinyIt, mw::Format::IT, v)});
    }
    std::vector<std::uint8_t> tinyXm = mw::Write(Tiny(2), mw::Format::XM);
    mw::UmxOptions decoy;
    decoy.decoyBefore = tinyXm;
    seeds.push_back({"decoy-before.umx", mw::WrapUmx(tinyIt, mw::Format::IT, 69, decoy)});
    mw::UmxOptions two;
    two.musicAfter.push_back({tinyXm, "xm", "Second"});
    seeds.push_back({"two-music.umx", mw::WrapUmx(tinyIt, mw::Format::IT, 62, two)});
    seeds.push_back({"empty-then-music.umx", mw::WrapUmx({}, mw::Format::IT, 69, two)});
    std::vector<std::uint8_t> pages = {'O', 'g', 'g', 'S', 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    pages.resize(256, 0x5A);
    mw::UmxOptions event;
    event.formatName = "event";
    seeds.push_back({"ogg-event.umx", mw::WrapUmx(pages, mw::Format::IT, 69, event), false});
    std::vector<std::uint8_t> garbage(512);
    for (std::size_t i = 0; i < garbage.size(); ++i) {
        garbage[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    seeds.push_back({"garbage-music.umx", mw::WrapUmx(garbage, mw::Format::IT, 68), false});
    // The widest module the writer makes.
    seeds.push_back(
        {"tiny-it-64ch.umx", mw::WrapUmx(mw::Write(Tiny(64), mw::Format::IT), mw::Format::IT, 68)});
    // Recordings, the package reader's other branch: each format the library decodes, as short
    // as it allows (Layer II goes no lower than 16000 Hz), with the loops their tags mark.
    const auto tone = [](int format, int rate) {
        mw::Tone t;
        t.format = format;
        t.rate = rate;
        t.seconds = 0.1;
        return t;
    };
    mw::Tone ogg = tone(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 8000);
    ogg.loopStart = "100";
    ogg.loopLength = "600";
    mw::Tone wav = tone(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000);
    wav.wavLoopStart = 100;
    wav.wavLoopLength = 600;
    const struct {
        const char* name;
        const char* hint; // the package's name for the format
        mw::Tone tone;
    } recordings[] = {
        {"tone-ogg-loop.umx", "ogg", ogg},
        {"tone-wav-smpl.umx", "wav", wav},
        {"tone-mp3.umx", "mp3", tone(SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 8000)},
        {"tone-mp2.umx", "mp2", tone(mw::kToneMp2, 16000)},
    };
    for (const auto& r : recordings) {
        std::vector<std::uint8_t> music = mw::WriteTone(r.tone);
        if (music.empty())
            continue; // a format this build cannot write
        mw::UmxOptions o;
        o.formatName = r.hint;
        o.objectName = "Tone";
        seeds.push_back({r.name, mw::WrapUmx(music, mw::Format::IT, 69, o)});
    }
    return seeds;
}

} // namespace tunvane::fuzz
