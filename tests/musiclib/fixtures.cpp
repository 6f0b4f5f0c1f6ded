#include "fixtures.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include <libopenmpt/libopenmpt.hpp>

namespace tunvane::test {

Bytes SectionModule(mw::Format f) {
    return mw::Write(mw::MakeSectionFixture(), f);
}
Bytes SustainModule(mw::Format f) {
    return mw::Write(mw::MakeSustainFixture(), f);
}

std::vector<float> Reference(const Bytes& bytes, bool loop, std::size_t frames, bool seek,
                             int order, int row) {
    std::ostringstream log;
    openmpt::module m(bytes, log);
    musiclib::ApplyRenderSettings(m, loop);
    if (seek) {
        m.set_position_order_row(order, row);
    }
    std::vector<float> out(2 * frames, 0.0f);
    musiclib::ReadBlocks(m, static_cast<int>(kFreq), frames, out.data());
    return out;
}

std::vector<float> Pull(std::size_t frames) {
    std::vector<float> out(2 * frames, 1.0f);
    BASSMOD_TestRender(out.data(), static_cast<DWORD>(frames));
    return out;
}

long long FirstDifference(const std::vector<float>& a, std::size_t aFrom,
                          const std::vector<float>& b, std::size_t bFrom, std::size_t floats) {
    for (std::size_t i = 0; i < floats; ++i) {
        if (a.at(aFrom + i) != b.at(bFrom + i)) {
            return static_cast<long long>(i);
        }
    }
    return -1;
}

double Rms(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 2 * fromFrame; i < 2 * toFrame && i < v.size(); ++i) {
        sum += static_cast<double>(v[i]) * v[i];
        ++n;
    }
    return n != 0 ? std::sqrt(sum / n) : 0.0;
}

double MaxAbs(const std::vector<float>& v, std::size_t fromFrame, std::size_t toFrame) {
    double m = 0;
    for (std::size_t i = 2 * fromFrame; i < 2 * toFrame && i < v.size(); ++i) {
        m = std::max(m, static_cast<double>(std::fabs(v[i])));
    }
    return m;
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

std::string TempDir() {
    static std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(base != nullptr ? base : "/tmp") + "/tunvane-musiclib-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        char* made = mkdtemp(buf.data());
        return std::string(made != nullptr ? made : "/tmp");
    }();
    return dir;
}

const char* FormatLabel(mw::Format f) {
    return mw::FormatName(f);
}

} // namespace tunvane::test
