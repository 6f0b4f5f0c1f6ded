// Writes the fixtures to a folder, for checking them with `openmpt123 --info`:
//   modwriter_dump DIR
#include <cstdio>
#include <string>

#include "modwriter/modwriter.h"

using namespace tunvane::modwriter;

// Opening with "wb" creates the file or empties an old one, but the folder itself must already
// exist.
static bool Save(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the test so the file is closed even after a short write, and so errors
    // from the final flush count as failure.
    return std::fclose(f) == 0 && ok;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    std::string dir = argv[1];
    const Format formats[] = {Format::MOD, Format::S3M, Format::XM, Format::IT};
    // 61 and 62 differ in the end offset before the music data, 63 and 68 in the name lengths and
    // the place of the GUID.
    const std::uint16_t versions[] = {61, 62, 63, 68, 69};
    bool ok = true;
    for (Format f : formats) {
        std::vector<std::uint8_t> sections = Write(MakeSectionFixture(), f);
        // A failed save clears ok but the loop goes on, so the other files still get written.
        ok &= Save(dir + "/sections." + FormatName(f), sections);
        ok &= Save(dir + "/sustain." + FormatName(f), Write(MakeSustainFixture(), f));
        for (std::uint16_t v : versions) {
            ok &= Save(dir + "/sections-" + FormatName(f) + "-" + std::to_string(v) + ".umx",
                       WrapUmx(sections, f, v));
            UmxOptions extra;
            extra.extraExportsBefore = 2;
            ok &= Save(dir + "/extra-" + FormatName(f) + "-" + std::to_string(v) + ".umx",
                       WrapUmx(sections, f, v, extra));
        }
    }
    return ok ? 0 : 1;
}
