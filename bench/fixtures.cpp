// Benchmark music: the repo's section fixture written in every module format, and the
// example music (or, until it exists, the section fixture in a UMX package standing in for it).
#include "fixtures.h"

#include "modwriter/modwriter.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace bench {

namespace mw = tunvane::modwriter;

std::vector<std::uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<Music> FormatFixtures() {
    std::vector<Music> out;
    const mw::Module module = mw::MakeSectionFixture();
    for (mw::Format f : {mw::Format::MOD, mw::Format::S3M, mw::Format::XM, mw::Format::IT}) {
        std::string name = mw::FormatName(f);
        std::transform(name.begin(), name.end(), name.begin(), ::toupper);
        out.push_back({name, mw::Write(module, f)});
    }
    return out;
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
    const auto it = mw::Write(mw::MakeSectionFixture(), mw::Format::IT);
    return {"example (fixture)", mw::WrapUmx(it, mw::Format::IT, 69)};
}

} // namespace bench
