// Writes a module whose notes ring long, for many jumps without note reset: each of its six
// sections starts a chord of looped notes on channels of its own at its first row and never
// stops them, so that the music never rests and every jump leaves tails ringing for their
// whole ring time under the new section. A silence in its recording is a dropout.
//
//   ring_music OUT.it
#include "modwriter/modwriter.h"

#include <cstdio>
#include <fstream>

namespace mw = tunvane::modwriter;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.it\n", argv[0]);
        return 2;
    }
    constexpr int kSections = 6;
    mw::Module m;
    m.title = "Tunvane Ring";
    m.channels = 2 * kSections;
    m.samples.push_back(mw::MakeSine("ring", 64, 8, 12000, true));
    m.samples.push_back(mw::MakeSquare("edge", 40, 8, 5000, true));
    for (int section = 0; section < kSections; ++section) {
        const int p = m.AddPattern(64);
        mw::Cell& low = m.patterns[p].At(0, 2 * section);
        low.note = static_cast<std::uint8_t>(mw::kNoteC5 - 12 + 2 * section);
        low.instrument = 1;
        mw::Cell& high = m.patterns[p].At(0, 2 * section + 1);
        high.note = static_cast<std::uint8_t>(mw::kNoteC5 + 4 + section);
        high.instrument = 2;
        high.volume = 24;
        // A new note on the same channel halfway: the section moves, and still never rests.
        mw::Cell& next = m.patterns[p].At(32, 2 * section);
        next.note = static_cast<std::uint8_t>(mw::kNoteC5 - 5 + 2 * section);
        next.instrument = 1;
        m.orders.push_back(p);
    }
    const std::vector<std::uint8_t> bytes = mw::Write(m, mw::Format::IT);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
