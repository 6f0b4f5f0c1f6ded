// Replays through the normal library every input the fuzzer ever broke it with (kept in
// regressions/), the seed corpus, and truncated seeds, offline and without a sound card.
#include "fuzz_one.h"
#include "seeds.h"

#include "platform/musiclib/musiclib_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

using tunvane::fuzz::Seed;

struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
};

std::string TestName(std::string s) {
    std::replace_if(
        s.begin(), s.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); },
        '_');
    return s;
}

std::vector<Case> KeptInputs() {
    std::vector<Case> cases;
    std::filesystem::path dir(TUNVANE_FUZZ_REGRESSIONS_DIR);
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (!entry.is_regular_file() || entry.path().extension() == ".md")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        cases.push_back({entry.path().filename().string(),
                         std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {})});
    }
    std::sort(cases.begin(), cases.end(),
              [](const Case& a, const Case& b) { return a.name < b.name; });
    return cases;
}

// Cut-off files are the commonest hostile input (an interrupted download): each seed ends
// inside its header, its tables, its patterns and its sample data.
std::vector<Case> TruncatedSeeds() {
    std::vector<Case> cases;
    for (const Seed& seed : tunvane::fuzz::MakeSeeds()) {
        const std::size_t n = seed.bytes.size();
        const std::set<std::size_t> cuts = {4, 40, n / 4, n / 2, n - 1};
        for (std::size_t cut : cuts) {
            if (cut == 0 || cut >= n)
                continue;
            cases.push_back(
                {seed.name + "-cut" + std::to_string(cut),
                 std::vector<std::uint8_t>(seed.bytes.begin(), seed.bytes.begin() + cut)});
        }
    }
    return cases;
}

std::vector<Case> Seeds() {
    std::vector<Case> cases;
    for (Seed& seed : tunvane::fuzz::MakeSeeds())
        cases.push_back({seed.name, std::move(seed.bytes)});
    return cases;
}

class Replay : public ::testing::TestWithParam<Case> {};

TEST_P(Replay, RunsThroughTheWholeLoadPath) {
    const Case& c = GetParam();
    tunvane::fuzz::RunOne(c.bytes.data(), c.bytes.size());
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return TestName(info.param.name);
}

INSTANTIATE_TEST_SUITE_P(Kept, Replay, ::testing::ValuesIn(KeptInputs()), CaseName);
INSTANTIATE_TEST_SUITE_P(Seed, Replay, ::testing::ValuesIn(Seeds()), CaseName);
INSTANTIATE_TEST_SUITE_P(Truncated, Replay, ::testing::ValuesIn(TruncatedSeeds()), CaseName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(Replay);

// A corpus of files the library refuses would fuzz nothing but the refusal.
TEST(SeedCorpus, EveryWellFormedSeedLoads) {
    ASSERT_TRUE(BASSMOD_TestInitOffline(44100, 512));
    for (const Seed& seed : tunvane::fuzz::MakeSeeds()) {
        const bool broken = !seed.loads;
        BOOL loaded = BASSMOD_MusicLoad(TRUE, seed.bytes.data(), 0, DWORD(seed.bytes.size()),
                                        BASS_MUSIC_LOOP);
        EXPECT_EQ(loaded != FALSE, !broken) << seed.name << " error " << BASSMOD_ErrorGetCode();
        if (!broken && !loaded)
            continue;
        BASSMOD_MusicFree();
    }
    BASSMOD_Free();
}

} // namespace
