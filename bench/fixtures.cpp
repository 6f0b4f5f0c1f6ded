// Benchmark music. The format fixtures come from the repo's module writer when it is built;
// until then a small ProTracker module written here stands in, so the figures always run.
#include "fixtures.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>

#ifdef TUNVANE_BENCH_HAVE_MODWRITER
#include "bench_modwriter_glue.h"
#endif

namespace bench {
namespace {

void Put16be(std::vector<std::uint8_t>& v, unsigned x) {
    v.push_back(std::uint8_t(x >> 8));
    v.push_back(std::uint8_t(x));
}

// Four channels, six patterns of 64 rows (one per section), two looped samples: enough
// voices that the mixer does real work on every row.
std::vector<std::uint8_t> FallbackMod() {
    constexpr int kSampleLen = 512;
    std::vector<std::uint8_t> v;
    std::string title = "bench fixture";
    title.resize(20, '\0');
    v.insert(v.end(), title.begin(), title.end());
    for (int s = 0; s < 31; ++s) {
        std::string name(22, '\0');
        v.insert(v.end(), name.begin(), name.end());
        bool used = s < 2;
        Put16be(v, used ? kSampleLen / 2 : 0);
        v.push_back(0);             // finetune
        v.push_back(used ? 48 : 0); // volume
        Put16be(v, 0);              // loop start
        Put16be(v, used ? kSampleLen / 2 : 1);
    }
    constexpr int kPatterns = 6;
    v.push_back(kPatterns);
    v.push_back(127);
    for (int i = 0; i < 128; ++i)
        v.push_back(std::uint8_t(i < kPatterns ? i : 0));
    for (char c : std::string("M.K."))
        v.push_back(std::uint8_t(c));
    static const unsigned kPeriods[] = {428, 381, 339, 320, 285, 254, 226, 214};
    for (int p = 0; p < kPatterns; ++p)
        for (int row = 0; row < 64; ++row)
            for (int ch = 0; ch < 4; ++ch) {
                bool note = (row + ch) % (ch < 2 ? 2 : 8) == 0;
                unsigned period = note ? kPeriods[(row / 2 + ch * 3 + p) % 8] : 0;
                unsigned sample = note ? unsigned(ch % 2 + 1) : 0;
                v.push_back(std::uint8_t((sample & 0xF0) | (period >> 8)));
                v.push_back(std::uint8_t(period & 0xFF));
                v.push_back(std::uint8_t((sample & 0x0F) << 4));
                v.push_back(0);
            }
    for (int i = 0; i < kSampleLen; ++i) // saw
        v.push_back(std::uint8_t(std::int8_t((i * 4) % 256 - 128)));
    for (int i = 0; i < kSampleLen; ++i) // sine
        v.push_back(std::uint8_t(std::int8_t(std::lround(100 * std::sin(i * 6.2831853 / 64)))));
    return v;
}

} // namespace

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<Music> FormatFixtures() {
#ifdef TUNVANE_BENCH_HAVE_MODWRITER
    return ModwriterFixtures();
#else
    return {{"MOD", FallbackMod()}};
#endif
}

Music Example(const std::string& sourceDir) {
    namespace fs = std::filesystem;
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(sourceDir) / "examples", ec))
        if (e.path().extension() == ".umx")
            found.push_back(e.path());
    std::sort(found.begin(), found.end());
    for (const auto& p : found)
        if (auto bytes = ReadFile(p.string()); !bytes.empty())
            return {"example", std::move(bytes)};
#ifdef TUNVANE_BENCH_HAVE_MODWRITER
    return {"example (fixture)", ModwriterExampleStandIn()};
#else
    return {"example (fixture)", FallbackMod()};
#endif
}

} // namespace bench
