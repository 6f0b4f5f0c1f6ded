// Writes a UMX whose music has one order only, so that five of the six section buttons ask
// for an order the music does not have. The stress case with a screen reader clicks them.
//
//   one_order OUT.umx
#include "modwriter/modwriter.h"

#include <cstdio>
#include <fstream>

namespace mw = tunvane::modwriter;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUT.umx\n", argv[0]);
        return 2;
    }
    mw::Module module = mw::MakeSectionFixture();
    module.orders = {0};
    const std::vector<std::uint8_t> package =
        mw::WrapUmx(mw::Write(module, mw::Format::IT), mw::Format::IT, 69);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(package.data()),
              static_cast<std::streamsize>(package.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
        return 1;
    }
    return 0;
}
