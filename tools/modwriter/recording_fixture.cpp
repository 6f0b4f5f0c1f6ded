// Writes a package whose music is an Ogg Vorbis recording of the rising tone (tone.h), for
// the end-to-end cases and the benchmarks, and the same Ogg as a plain file for players that
// read no packages:
//
//   recording_fixture OUT.umx SECONDS RATE TITLE [OUT.ogg]
//                      TITLE "" leaves the recording without a title tag
#include "modwriter/modwriter.h"
#include "modwriter/tone.h"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace mw = tunvane::modwriter;

namespace {
bool Write(const char* path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    return static_cast<bool>(out);
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s OUT.umx SECONDS RATE TITLE [OUT.ogg]\n", argv[0]);
        return 2;
    }
    mw::Tone tone;
    tone.format = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    tone.rate = std::atoi(argv[3]);
    tone.seconds = std::atof(argv[2]);
    tone.title = argv[4];
    const std::vector<std::uint8_t> ogg = mw::WriteTone(tone);
    if (ogg.empty()) {
        std::fprintf(stderr, "%s: this libsndfile writes no Ogg Vorbis\n", argv[0]);
        return 1;
    }
    mw::UmxOptions options;
    options.formatName = "ogg";
    options.objectName = "Tone";
    if (!Write(argv[1], mw::WrapUmx(ogg, mw::Format::IT, 69, options)) ||
        (argc == 6 && !Write(argv[5], ogg))) {
        std::fprintf(stderr, "%s: cannot write the files\n", argv[0]);
        return 1;
    }
    return 0;
}
