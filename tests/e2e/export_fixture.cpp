// Writes the music the command line's export cases need beside the example:
//
//   export_fixture three OUT.umx   three orders only, so that sections 4 to 6 are missing;
//                                  its title holds a quote, a backslash, a slash and an
//                                  escape character, which the table and JSON must escape
//                                  and a file name must not carry
//   export_fixture loop OUT.umx    six orders of 1.92 s each (the section fixture), the last
//                                  jumping back to order 2: every section loops, with a
//                                  loop start of its own before order 2
//   export_fixture untitled OUT.umx  the section fixture with no title: the desktop must
//                                  name it by its file; at its end the loop flag starts it
//                                  over from order 0
//   export_fixture one OUT.umx     one order only ("it has 1 order")
//   export_fixture named OUT.umx TITLE
//                                  the loop fixture titled TITLE: names that file systems
//                                  refuse, or keep for devices
#include "modwriter/modwriter.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace mw = tunvane::modwriter;

int main(int argc, char** argv) {
    bool three = argc == 3 && std::strcmp(argv[1], "three") == 0;
    bool loop = argc == 3 && std::strcmp(argv[1], "loop") == 0;
    bool untitled = argc == 3 && std::strcmp(argv[1], "untitled") == 0;
    bool one = argc == 3 && std::strcmp(argv[1], "one") == 0;
    bool named = argc == 4 && std::strcmp(argv[1], "named") == 0;
    if (!three && !loop && !untitled && !one && !named) {
        std::fprintf(stderr, "usage: %s three|loop|untitled|one OUT.umx | named OUT.umx TITLE\n",
                     argv[0]);
        return 2;
    }
    mw::Module module = mw::MakeSectionFixture();
    if (untitled) {
        module.title.clear();
    } else if (three || one) {
        module.orders = three ? std::vector<int>{0, 1, 2} : std::vector<int>{0};
        module.title = three ? "Q\"B\\S/E\x1b[7mX" : "One";
    } else {
        module.title = named ? argv[3] : "Loop";
        // The break that ends each section's pattern becomes, in the last, a jump.
        mw::Cell& last = module.patterns[static_cast<std::size_t>(module.orders.back())].At(15, 0);
        last.effect = mw::Effect::Jump;
        last.param = 2;
    }
    const std::vector<std::uint8_t> package =
        mw::WrapUmx(mw::Write(module, mw::Format::IT), mw::Format::IT, 69);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()),
              static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
