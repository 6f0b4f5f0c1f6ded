// Writes the music the command line's export cases need beside the example:
//
//   export_fixture three OUT.umx   three orders only, so that sections 4 to 6 are missing;
//                                  its title holds a quote, a backslash, a slash and an
//                                  escape character, which the table and JSON must escape
//                                  and a file name must not carry
#include "modwriter/modwriter.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace mw = tunvane::modwriter;

int main(int argc, char** argv) {
    if (argc != 3 || std::strcmp(argv[1], "three") != 0) {
        std::fprintf(stderr, "usage: %s three OUT.umx\n", argv[0]);
        return 2;
    }
    mw::Module module = mw::MakeSectionFixture();
    module.orders = {0, 1, 2};
    module.title = "Q\"B\\S/E\x1b[7mX";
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
