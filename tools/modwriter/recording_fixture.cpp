// Writes a package whose music is an Ogg Vorbis recording of the rising tone (tone.h), for
// the end-to-end cases and the benchmarks, and the same Ogg as a plain file for players that
// read no packages (and for the tests' judges):
//
//   recording_fixture OUT.umx SECONDS RATE TITLE [OUT.ogg|OUT.wav]
//                      TITLE "" leaves the recording without a title tag; a plain file named
//                      .wav makes both a 16-bit WAV recording instead
#include "modwriter/modwriter.h"
#include "modwriter/tone.h"

#include <sndfile.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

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
        std::fprintf(stderr, "usage: %s OUT.umx SECONDS RATE TITLE [OUT.ogg|OUT.wav]\n", argv[0]);
        return 2;
    }
    const std::string plain = argc == 6 ? argv[5] : "";
    const bool wav = plain.size() >= 4 && plain.compare(plain.size() - 4, 4, ".wav") == 0;
    mw::Tone tone;
    tone.format = wav ? SF_FORMAT_WAV | SF_FORMAT_PCM_16 : SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    tone.rate = std::atoi(argv[3]);
    tone.seconds = std::atof(argv[2]);
    tone.title = argv[4];
    const std::vector<std::uint8_t> recording = mw::WriteTone(tone);
    if (recording.empty()) {
        std::fprintf(stderr, "%s: this libsndfile writes no %s\n", argv[0],
                     wav ? "WAV" : "Ogg Vorbis");
        return 1;
    }
    mw::UmxOptions options;
    options.formatName = wav ? "wav" : "ogg";
    options.objectName = "Tone";
    if (!Write(argv[1], mw::WrapUmx(recording, mw::Format::IT, 69, options)) ||
        (!plain.empty() && !Write(plain.c_str(), recording))) {
        std::fprintf(stderr, "%s: cannot write the files\n", argv[0]);
        return 1;
    }
    return 0;
}
