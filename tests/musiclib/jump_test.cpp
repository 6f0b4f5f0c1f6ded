// Section jumps: what the listener hears across them (no silent run, no click when tails are
// pushed out), tails that only ring, refused positions that cost nothing, and which of
// libopenmpt's ways of stopping a module's clock really stop it.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <utility>

#include <libopenmpt/libopenmpt.hpp>
#include <libopenmpt/libopenmpt_ext.hpp>
#include <sndfile.h>

#include "fixtures.h"

namespace tunvane::test {
namespace {

constexpr DWORD kLoop = BASS_MUSIC_LOOP;
constexpr DWORD kLoopReset = BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET;

class Jump : public OfflineLibrary<::testing::Test> {
protected:
    void Load(const Bytes& bytes, DWORD flags) { ASSERT_TRUE(LoadBytes(bytes, flags)); }
};

// The section button's three calls with a device callback between Stop and SetPosition:
// the old sound plays that callback out, then the new position starts at once.
TEST_F(Jump, StopCallbackSetPositionPlayLeavesNoSilentRun) {
    for (DWORD flags : {kLoop, kLoopReset}) {
        SCOPED_TRACE(flags);
        Bytes bytes = SectionModule(mw::Format::XM);
        Load(bytes, flags);
        ASSERT_TRUE(BASSMOD_MusicPlay());
        std::vector<float> out = Pull(kFreq / 2);
        const std::size_t jumpAt = out.size() / 2;
        for (int order : {3, 1, 4}) {
            BASSMOD_MusicStop();
            std::vector<float> between = Pull(kCallbackFrames); // one device callback
            ASSERT_TRUE(SetPositionWithSpare(static_cast<DWORD>(order)));
            ASSERT_TRUE(BASSMOD_MusicPlay());
            std::vector<float> after = Pull(kFreq / 4);
            out.insert(out.end(), between.begin(), between.end());
            out.insert(out.end(), after.begin(), after.end());
        }
        // Nothing quieter than -80 dB for longer than a millisecond (a zero crossing is one).
        EXPECT_LT(LongestQuietRun(out, jumpAt - kFreq / 4, 1e-4f), kFreq / 1000);
        BASSMOD_MusicFree();
    }
}

// Music that is a recording starts over at Ambient as a jump does: the old pass plays on
// until the fresh one crosses into it, never a silent run, and no step larger than the
// recording's own (its loop's wrap included) added to itself where the two cross.
TEST_F(Jump, ARecordingStartsOverWithoutAGap) {
    for (int format : {SF_FORMAT_OGG | SF_FORMAT_VORBIS, SF_FORMAT_WAV | SF_FORMAT_PCM_16}) {
        for (DWORD flags : {kLoop, kLoopReset}) {
            SCOPED_TRACE(::testing::Message() << format << " " << flags);
            const Bytes recording = Recording(format);
            ASSERT_FALSE(recording.empty());
            Load(mw::WrapUmx(recording, mw::Format::IT, 69, {}), flags);
            ASSERT_TRUE(BASSMOD_MusicPlay());
            std::vector<float> normal = Pull(kFreq); // two passes of the half-second tone
            const double limit = MaxStep(normal, 0, normal.size() / 2);
            std::vector<float> out;
            for (int click = 0; click < 6; ++click) {
                BASSMOD_MusicStop();
                ASSERT_TRUE(SetPositionWithSpare(0));
                ASSERT_TRUE(BASSMOD_MusicPlay());
                std::vector<float> part = Pull(kFreq / 5 + click * kCallbackFrames);
                out.insert(out.end(), part.begin(), part.end());
            }
            EXPECT_LT(LongestQuietRun(out, 0, 1e-4f), kFreq / 1000);
            EXPECT_LE(MaxStep(out, 0, out.size() / 2), 2 * limit * 1.05);
            EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, 0u);
            BASSMOD_MusicFree();
        }
    }
}

// More jumps inside a tail's ring time than tails may ring: the oldest is pushed out with
// a fade, never cut.
TEST_F(Jump, PushedOutTailsFadeInsteadOfClicking) {
    for (mw::Format f : {mw::Format::MOD, mw::Format::IT}) {
        SCOPED_TRACE(FormatLabel(f));
        Bytes bytes = SustainModule(f);
        Load(bytes, kLoop);
        ASSERT_TRUE(BASSMOD_MusicPlay());
        std::vector<float> normal = Pull(kFreq / 2); // the sustained note alone
        std::vector<float> out;
        for (int i = 0; i < 12; ++i) {
            // Row 12 of pattern 1 and later plays nothing: every tail rings on.
            ASSERT_TRUE(SetPositionWithSpare(static_cast<DWORD>(1 + i % 5) | (12u << 16)));
            std::vector<float> part = Pull(2000);
            out.insert(out.end(), part.begin(), part.end());
        }
        BASSMOD_TestCounters c{};
        BASSMOD_TestGetCounters(&c);
        EXPECT_LE(c.tails, 4u);
        const double limit = StepQuantile(normal, kFreq / 10, kFreq / 2, 0.999);
        EXPECT_GT(MaxAbs(out, 0, 2000), 0.05) << "the first tail rings";
        EXPECT_LT(MaxAbs(out, out.size() / 2 - 2000, out.size() / 2), 1e-6)
            << "and is gone once pushed out";
        EXPECT_LE(MaxStep(out, 0, out.size() / 2), limit * 1.05);
        BASSMOD_MusicFree();
    }
}

// A tail rings the notes that sound and does nothing else: the row's retrigger fires no new
// burst, its portamento slides no further.
TEST_F(Jump, TailsPlayNoEffects) {
    for (mw::Format f : {mw::Format::MOD, mw::Format::S3M, mw::Format::XM, mw::Format::IT}) {
        SCOPED_TRACE(FormatLabel(f));
        // Retrigger every 3 ticks (60 ms) on a 360 ms burst: each retrigger starts it again.
        Bytes retrigger = TailEffectModule(f, mw::Effect::Retrigger);
        Load(retrigger, kLoop);
        ASSERT_TRUE(BASSMOD_MusicPlay());
        Pull(kFreq / 20);
        ASSERT_TRUE(SetPositionWithSpare(1)); // silent: only the tail sounds
        std::vector<float> tail = Pull(kFreq);
        // Within a tick the clock stops; from then on the burst only dies away.
        EXPECT_LT(MaxAbs(tail, kFreq / 2, kFreq), 1e-4) << "a retrigger fired in the tail";

        Bytes porta = TailEffectModule(f, mw::Effect::PortaUp);
        Load(porta, kLoop);
        ASSERT_TRUE(BASSMOD_MusicPlay());
        Pull(kFreq / 20);
        ASSERT_TRUE(SetPositionWithSpare(1));
        tail = Pull(2 * kFreq);
        const double early = PitchHz(tail, kFreq / 10, kFreq / 2);
        const double late = PitchHz(tail, kFreq, 2 * kFreq);
        EXPECT_GT(Rms(tail, kFreq, 2 * kFreq), 0.005) << "the tone rings on, releasing";
        EXPECT_NEAR(late, early, early * 0.005) << "the portamento went on in the tail";
        BASSMOD_MusicFree();
    }
}

// A position the music lacks is refused before any work: the spare stays ready, no instance
// is made or dropped, and the music goes on as if nothing had been asked.
TEST_F(Jump, RefusedPositionChangesNothing) {
    Bytes bytes = SectionModule(mw::Format::S3M);
    Load(bytes, kLoopReset);
    ASSERT_TRUE(BASSMOD_MusicPlay());
    std::vector<float> a = Pull(kFreq / 3);
    for (int i = 0; i < 200 && !BASSMOD_TestSpareReady(); ++i) {
        usleep(5000);
    }
    ASSERT_TRUE(BASSMOD_TestSpareReady());
    BASSMOD_TestCounters before{};
    BASSMOD_TestGetCounters(&before);
    for (DWORD pos : {6u, 0xFFFFu, 0u | (64u << 16), 5u | (64u << 16)}) {
        EXPECT_FALSE(SetPositionWithSpare(pos)) << std::hex << pos;
        EXPECT_EQ(BASSMOD_ErrorGetCode(), BASS_ERROR_ILLPARAM);
    }
    BASSMOD_TestCounters after{};
    BASSMOD_TestGetCounters(&after);
    EXPECT_TRUE(BASSMOD_TestSpareReady());
    EXPECT_EQ(after.instances, before.instances);
    EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    std::vector<float> b = Pull(kFreq / 3);
    a.insert(a.end(), b.begin(), b.end());
    std::vector<float> want = Reference(bytes, true, a.size() / 2);
    EXPECT_EQ(FirstDifference(a, 0, want, 0, a.size()), -1);
}

// Engine memory stays bounded whatever the clicks: the current instance, the spare, a few
// tails and what is on its way back.
TEST_F(Jump, RapidClicksKeepInstancesBounded) {
    for (DWORD flags : {kLoop, kLoopReset}) {
        Bytes bytes = SustainModule(mw::Format::IT);
        Load(bytes, flags);
        ASSERT_TRUE(BASSMOD_MusicPlay());
        std::uint32_t most = 0;
        for (int i = 0; i < 40; ++i) {
            BASSMOD_MusicStop();
            ASSERT_TRUE(SetPositionWithSpare(static_cast<DWORD>(i % 6)));
            ASSERT_TRUE(BASSMOD_MusicPlay());
            if (i % 3 == 0) {
                Pull(256);
            }
            BASSMOD_TestCounters c{};
            BASSMOD_TestGetCounters(&c);
            most = std::max(most, c.instances);
        }
        EXPECT_LE(most, 8u) << "flags " << flags;
        BASSMOD_MusicFree();
    }
}

// What each of libopenmpt_ext's clock controls really stops, on a module playing a retrigger
// row (new bursts) and a portamento row (rising pitch). A speed of 65535 stops the rows but
// not the ticks, so both effects go on; the tempo factor stretches the ticks and stops both.
struct ClockCase {
    const char* name;
    bool speed;
    bool tempoFactor;
    bool effectsGoOn;
};

class Clock : public ::testing::TestWithParam<ClockCase> {};

TEST_P(Clock, WhatStopsTheEffects) {
    const ClockCase& c = GetParam();
    for (auto [f, effect] : {std::pair{mw::Format::MOD, mw::Effect::Retrigger},
                             std::pair{mw::Format::IT, mw::Effect::Retrigger},
                             std::pair{mw::Format::XM, mw::Effect::PortaUp},
                             std::pair{mw::Format::S3M, mw::Effect::PortaUp}}) {
        SCOPED_TRACE(FormatLabel(f));
        std::ostringstream log;
        openmpt::module_ext m(TailEffectModule(f, effect), log);
        musiclib::ApplyRenderSettings(m, true);
        auto* ia =
            static_cast<openmpt::ext::interactive*>(m.get_interface(openmpt::ext::interactive_id));
        std::vector<float> out(2 * 2 * kFreq);
        musiclib::ReadBlocks(m, kFreq, kFreq / 20, out.data());
        if (c.speed) {
            ia->set_current_speed(65535);
        }
        if (c.tempoFactor) {
            ia->set_tempo_factor(1.0 / 65536.0);
        }
        musiclib::ReadBlocks(m, kFreq, 2 * kFreq - kFreq / 20, out.data() + kFreq / 10);
        bool goesOn = false;
        if (effect == mw::Effect::Retrigger) {
            goesOn = MaxAbs(out, kFreq, 2 * kFreq) > 1e-3; // the burst lasts 360 ms
        } else {
            double early = PitchHz(out, kFreq / 10, kFreq / 2);
            goesOn = PitchHz(out, kFreq, 2 * kFreq) > early * 1.005;
        }
        // Without either, the row ends after 6 ticks and its effect with it.
        EXPECT_EQ(goesOn, c.effectsGoOn)
            << (effect == mw::Effect::Retrigger ? "retrigger" : "porta");
    }
}

const ClockCase kClockCases[] = {
    {"Speed65535", true, false, true},
    {"TempoFactor", false, true, false},
    {"Both", true, true, false},
};

INSTANTIATE_TEST_SUITE_P(Controls, Clock, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tunvane::test

namespace tunvane::test {
namespace {

using SteadyClock = std::chrono::steady_clock;

double MsSince(SteadyClock::time_point t0) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

BASSMOD_TestCounters Counters() {
    BASSMOD_TestCounters c{};
    BASSMOD_TestGetCounters(&c);
    return c;
}

// The section fixture with long samples, so that building a spare takes a while.
Bytes SlowToBuildModule() {
    mw::Module m = mw::MakeSectionFixture();
    for (std::size_t i = 0; i < m.samples.size(); ++i) {
        mw::Sample s = mw::MakeSine("long", 100 + 10 * static_cast<int>(i), 20000, 20000, true);
        s.sixteenBit = true;
        m.samples[i] = s;
    }
    return mw::Write(m, mw::Format::IT);
}

class Waitless : public OfflineLibrary<::testing::Test> {};

// A click that finds no spare ready returns at once; the position shown is where it goes, the
// latest click wins, and the jump lands once the spare is there, at a pull, with no library
// call in between (the worker lands it): offline as on a device.
TEST_F(Waitless, AJumpWithoutASpareReturnsAtOnceAndTheLatestLands) {
    Bytes bytes = SlowToBuildModule();
    ASSERT_TRUE(LoadBytes(bytes, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET));
    ASSERT_TRUE(BASSMOD_MusicPlay());
    Pull(kRowFrames);
    ASSERT_TRUE(WaitForSpare());
    ASSERT_TRUE(BASSMOD_MusicSetPosition(1)); // seeks the spare; the next one is being built
    EXPECT_TRUE(WaitForLanding()) << "the worker lands a jump whose spare was ready";
    double slowest = 0.0;
    for (DWORD order : {2u, 5u, 4u}) {
        BASSMOD_MusicStop();
        auto t0 = SteadyClock::now();
        ASSERT_TRUE(BASSMOD_MusicSetPosition(order));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        slowest = std::max(slowest, MsSince(t0));
        EXPECT_EQ(BASSMOD_MusicGetPosition(), order) << "the readout shows where it goes";
        EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
    }
    RecordProperty("ms_slowest_click", std::to_string(slowest));
    EXPECT_LT(slowest, 50.0) << "a click waited for the spare";
    const bool waited = Counters().jumpPending != 0;
    std::vector<float> meanwhile;
    for (int i = 0; i < 2000 && Counters().jumpPending != 0; ++i) {
        std::vector<float> part = Pull(kCallbackFrames);
        meanwhile.insert(meanwhile.end(), part.begin(), part.end());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(Counters().jumpPending, 0u) << "nothing landed the jump without a library call";
    EXPECT_LT(LongestQuietRun(meanwhile, 0, 1e-4f), kFreq / 1000)
        << "the old section did not play on while the jump waited";
    Pull(kRowFrames);
    EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, 4u) << "the latest click lands";
    EXPECT_GT(MaxAbs(Pull(kRowFrames), 0, kRowFrames), 0.01) << "and plays";
    if (!waited) {
        GTEST_SKIP() << "the spare was ready before the clicks: the waiting path did not run";
    }
}

// While the output is lost, thirty section clicks never pile instances up, each returns at
// once, and the music plays again once the output is back, with no call after the return.
TEST_F(Waitless, ALostOutputKeepsTheInstanceBound) {
    for (DWORD flags : {BASS_MUSIC_LOOP, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET}) {
        SCOPED_TRACE(flags);
        Bytes bytes = SectionModule(mw::Format::IT);
        ASSERT_TRUE(LoadBytes(bytes, flags));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        Pull(kFreq / 4);
        BASSMOD_TestSetOutputLost(TRUE);
        std::uint32_t most = 0;
        double slowest = 0.0;
        for (int click = 0; click < 30; ++click) {
            WaitForSpare(); // clicks as slow as the worker: each one could make an instance
            auto t0 = SteadyClock::now();
            BASSMOD_MusicStop();
            EXPECT_TRUE(BASSMOD_MusicSetPosition(static_cast<DWORD>(click % 6)));
            EXPECT_TRUE(BASSMOD_MusicPlay()) << "a Play while the output is gone is remembered";
            slowest = std::max(slowest, MsSince(t0));
            BASSMOD_MusicGetPosition();
            most = std::max(most, Counters().instances);
        }
        RecordProperty("instances_most", std::to_string(most));
        // The current one, a tail, the spare, one being built and one on its way to be freed.
        EXPECT_LE(most, 5u) << "instances piled up while the output was lost";
        EXPECT_LT(slowest, 50.0) << "a click waited on the lost output";
        EXPECT_EQ(BASSMOD_MusicIsActive(), static_cast<DWORD>(BASS_ACTIVE_PLAYING));
        // The last jump may still wait for its spare: it lands from the worker.
        for (int i = 0; i < 1000 && Counters().jumpPending != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        BASSMOD_TestSetOutputLost(FALSE);
        EXPECT_GT(MaxAbs(Pull(kRowFrames), 0, kRowFrames), 0.01) << "the music comes back";
        EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, 29u % 6);
        BASSMOD_MusicFree();
    }
}

// Section clicks as the program makes them (Stop, SetPosition, Play), faster than the worker
// builds spares: the old section plays on until the worker lands the jump between two pulls,
// and the two cross; nothing is silent for a millisecond and no step is larger than the two
// musics' own added (where they cross; a cut or the edge of a gap on these tones is tens of
// times that), in both note-reset modes.
TEST_F(Waitless, SectionClicksWithoutASpareLeaveNoSilenceAndNoStep) {
    Bytes bytes = SlowToBuildModule();
    for (DWORD flags : {BASS_MUSIC_LOOP, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET}) {
        SCOPED_TRACE(flags);
        ASSERT_TRUE(LoadBytes(bytes, flags));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        // Every section once as it plays: its own onsets are the steps to stay within.
        std::vector<float> normal = Pull(6 * 16 * kRowFrames);
        const double limit = MaxStep(normal, kRowFrames, normal.size() / 2);
        std::vector<float> out;
        int pendingClicks = 0;
        for (int click = 0; click < 30; ++click) {
            BASSMOD_MusicStop();
            ASSERT_TRUE(BASSMOD_MusicSetPosition(static_cast<DWORD>((click * 5 + 1) % 6)));
            ASSERT_TRUE(BASSMOD_MusicPlay());
            pendingClicks += Counters().jumpPending != 0 ? 1 : 0;
            // A click every 8 to 20 pulls, each pull given a moment, as a device's would be.
            for (int k = 0; k < 8 + click % 13; ++k) {
                std::vector<float> part = Pull(kCallbackFrames);
                out.insert(out.end(), part.begin(), part.end());
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        RecordProperty("clicks_without_spare_" + std::to_string(flags),
                       std::to_string(pendingClicks));
        EXPECT_LT(LongestQuietRun(out, 0, 1e-4f), kFreq / 1000);
        const double step = MaxStep(out, 0, out.size() / 2);
        RecordProperty("step_ratio_" + std::to_string(flags), std::to_string(step / limit));
        EXPECT_LE(step, 2 * limit * 1.05);
        for (int i = 0; i < 1000 && Counters().jumpPending != 0; ++i) {
            Pull(kCallbackFrames);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        Pull(kCallbackFrames);
        EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, (29u * 5 + 1) % 6) << "the latest lands";
        BASSMOD_MusicFree();
    }
}

// What is asked while the output is gone is done when it is back, with no call after the
// return: the music plays (or stays silent) as last asked, and says so meanwhile.
struct OutageCase {
    const char* name;
    const char* calls; // during the outage: p Play, u Pause, s Stop, j a section click (order 3)
    DWORD active;      // BASSMOD_MusicIsActive meanwhile and after
    bool heard;        // after the return
    DWORD order;       // where it plays or waits
};

class Outage : public OfflineLibrary<::testing::TestWithParam<OutageCase>> {};

TEST_P(Outage, WhatWasAskedIsDoneWhenTheOutputIsBack) {
    const OutageCase& c = GetParam();
    for (DWORD flags : {BASS_MUSIC_LOOP, BASS_MUSIC_LOOP | BASS_MUSIC_POSRESET}) {
        SCOPED_TRACE(flags);
        Bytes bytes = SectionModule(mw::Format::IT);
        ASSERT_TRUE(LoadBytes(bytes, flags));
        ASSERT_TRUE(BASSMOD_MusicPlay());
        Pull(kFreq / 4);
        BASSMOD_TestSetOutputLost(TRUE);
        for (const char* k = c.calls; *k != 0; ++k) {
            switch (*k) {
            case 'p':
                EXPECT_TRUE(BASSMOD_MusicPlay());
                break;
            case 'u':
                EXPECT_TRUE(BASSMOD_MusicPause());
                break;
            case 's':
                EXPECT_TRUE(BASSMOD_MusicStop());
                break;
            case 'j':
                BASSMOD_MusicStop();
                EXPECT_TRUE(SetPositionWithSpare(3));
                EXPECT_TRUE(BASSMOD_MusicPlay());
                break;
            }
            BASSMOD_MusicGetPosition(); // the readout's ticks
        }
        EXPECT_EQ(BASSMOD_MusicIsActive(), c.active) << "meanwhile";
        BASSMOD_TestSetOutputLost(FALSE);
        std::vector<float> after = Pull(kRowFrames);
        EXPECT_EQ(MaxAbs(after, kRowFrames / 2, kRowFrames) > 0.01, c.heard);
        EXPECT_EQ(BASSMOD_MusicIsActive(), c.active) << "after the return";
        EXPECT_EQ(BASSMOD_MusicGetPosition() & 0xFFFF, c.order);
        BASSMOD_MusicFree();
    }
}

const OutageCase kOutageCases[] = {
    {"PausePlay", "up", BASS_ACTIVE_PLAYING, true, 0},
    {"StopPlay", "sp", BASS_ACTIVE_PLAYING, true, 0},
    {"SectionClick", "j", BASS_ACTIVE_PLAYING, true, 3},
    {"Pause", "u", BASS_ACTIVE_PAUSED, false, 0},
    {"PlayStop", "ups", BASS_ACTIVE_STOPPED, false, 0},
};

INSTANTIATE_TEST_SUITE_P(Calls, Outage, ::testing::ValuesIn(kOutageCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tunvane::test
