// The mixer's transport as a deep output sees it, as a table: the commands posted, who takes
// them, and whether the music still belongs in what the output has queued (Running). A stop
// is heard only once it falls due, and only at the output's own take, so that the Play of a
// section button that follows it makes it no stop; a Play with a jump on its way waits, from
// silence, for the jump's voice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/musiclib/mixer.h"
#include "platform/musiclib/position.h"

namespace tunvane::test {
namespace {

using musiclib::Command;
using musiclib::Mixer;
using musiclib::NowNs;
using musiclib::Op;
using musiclib::Voice;

// One step: 'p' Play, 'q' Play with a jump on its way, 'h' a halt due in a second, 'H' a halt
// already due, 'w' a voice arrives (a jump lands); then 'o' the output takes the commands, 'u'
// the library's side takes them while it holds the mix.
struct TransportRow {
    const char* name;
    const char* steps;
    bool running; // after the last step
};

const TransportRow kRows[] = {
    {"StopNotYetDuePlaysOn",
     "po"
     "ho",
     true},
    {"StopFallsDueAtTheOutputsTake",
     "po"
     "Ho",
     false},
    {"TheLibrarysSideNeverLetsItFallDue",
     "po"
     "Hu",
     true},
    {"StopThenPlayIsNoStop",
     "po"
     "Hpo",
     true},
    {"StopJumpPlayIsOneJump",
     "po"
     "Hwpo",
     true},
    {"PlayWaitsForTheJumpFromSilence", "qo", false},
    {"AndStartsWithIt",
     "qo"
     "wo",
     true},
    {"AStopCancelsTheWait",
     "qo"
     "Ho"
     "wo",
     false},
    {"WithMusicSoundingAJumpPlayPlaysOn",
     "po"
     "Hqo",
     true},
};

class MixerTransport : public ::testing::TestWithParam<TransportRow> {};

TEST_P(MixerTransport, AsADeepOutputSeesIt) {
    const TransportRow& row = GetParam();
    Mixer mixer;
    mixer.Configure(44100, true);
    std::vector<Voice> voices(8);
    std::size_t used = 0;
    for (const char* k = row.steps; *k != 0; ++k) {
        switch (*k) {
        case 'p':
            ASSERT_TRUE(mixer.Post(Command{Op::Play, nullptr}));
            break;
        case 'q':
            ASSERT_TRUE(mixer.Post(Command{Op::PlayOnSwap, nullptr}));
            break;
        case 'h':
            ASSERT_TRUE(mixer.Post(Command{Op::Halt, nullptr, NowNs() + 1'000'000'000}));
            break;
        case 'H':
            ASSERT_TRUE(mixer.Post(Command{Op::Halt, nullptr, NowNs()}));
            break;
        case 'w':
            ASSERT_LT(used, voices.size());
            voices[used].serial = static_cast<std::uint32_t>(used + 1);
            ASSERT_TRUE(mixer.Post(Command{Op::Swap, &voices[used++]}));
            break;
        case 'o':
            mixer.TakeCommands();
            break;
        case 'u':
            mixer.TakeCommandsHeld();
            break;
        }
    }
    EXPECT_EQ(mixer.Running(), row.running);
    std::vector<Voice*> back;
    mixer.TakeAll(&back); // the voices are the test's own: nothing is rendered or freed
}

INSTANTIATE_TEST_SUITE_P(Moves, MixerTransport, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace tunvane::test
