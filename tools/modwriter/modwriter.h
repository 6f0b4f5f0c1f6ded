// A small writer of tracker modules (MOD, S3M, XM, IT) and of UMX packages that wrap them.
// Used for test fixtures, fuzzing seeds, benchmark inputs and the example music.
//
// Notes use OpenMPT's numbering: 1 = C-0, 61 = C-5 (the note at which a sample plays at its
// c5speed), 120 = B-9; 0 is an empty note column. kNoteOff and kNoteCut stop a note.
#ifndef TUNVANE_MODWRITER_H
#define TUNVANE_MODWRITER_H

#include <cstdint>
#include <string>
#include <vector>

namespace tunvane::modwriter {

enum class Format { MOD, S3M, XM, IT };

// File extension and UMX format name: "mod", "s3m", "xm", "it".
const char* FormatName(Format format);

inline constexpr std::uint8_t kNoNote = 0;
inline constexpr std::uint8_t kNoteC5 = 61;
inline constexpr std::uint8_t kNoteCut = 254;
inline constexpr std::uint8_t kNoteOff = 255;
inline constexpr int kNoVolume = -1;

// Format-neutral effects, translated per format. Params as in the formats themselves
// (Speed: ticks per row, Tempo: BPM >= 32, Jump: order, Break: row, VolumeSlide: x0 up /
// 0x down, SetVolume: 0..64, Offset: x 256 frames, Retrigger: every param ticks, 1..15,
// PatternLoop: 0 marks the loop's first row, 1..15 plays back to it that many times).
enum class Effect : std::uint8_t {
    None,
    Arpeggio,
    PortaUp,
    PortaDown,
    TonePorta,
    Vibrato,
    VolumeSlide,
    Jump,
    Break,
    SetVolume,
    Speed,
    Tempo,
    Offset,
    Retrigger,
    PatternLoop,
};

struct Cell {
    std::uint8_t note = kNoNote;
    std::uint8_t instrument = 0; // 1-based sample number, 0 none
    int volume = kNoVolume;      // 0..64, or kNoVolume
    Effect effect = Effect::None;
    std::uint8_t param = 0;
};

struct Sample {
    std::string name;
    std::vector<std::int16_t> data; // full-scale 16-bit values; written as 8-bit when !sixteenBit
    bool sixteenBit = false;
    std::uint32_t loopStart = 0; // in sample frames
    std::uint32_t loopEnd = 0;   // exclusive; loopEnd > loopStart means a forward loop
    std::uint8_t volume = 64;    // 0..64
    std::uint32_t c5speed = 8363;
};

struct Pattern {
    int rows = 64;
    int channels = 4;
    std::vector<Cell> cells; // rows * channels, row-major

    Pattern() = default;
    Pattern(int rowCount, int channelCount);
    Cell& At(int row, int channel);
    const Cell& At(int row, int channel) const;
};

// Order list markers (S3M and IT only; MOD and XM write pattern 0 instead): "+++" is passed
// over, "---" ends the song.
inline constexpr int kOrderSkip = 254;
inline constexpr int kOrderEnd = 255;

struct Module {
    std::string title;
    int channels = 4;
    int speed = 6;   // ticks per row
    int tempo = 125; // BPM
    std::vector<Sample> samples;
    std::vector<Pattern> patterns; // each with `channels` channels
    std::vector<int> orders;       // pattern indices, or kOrderSkip / kOrderEnd
    // The order the music goes on at after its last one, where the format keeps one (XM's
    // restart position, MOD's restart byte); S3M and IT have none and go on at order 0.
    int restart = 0;

    // Adds an empty pattern of 64 rows with this module's channel count; returns its index.
    int AddPattern(int rows = 64);
};

// The module as a file of the format. Limits: MOD 1..32 channels (even above 4), 31 samples,
// 128 orders, 64 rows; S3M 1..16 channels, 99 samples; XM 1..32 channels; IT 1..64 channels.
// Samples and notes out of a format's range are clamped.
std::vector<std::uint8_t> Write(const Module& module, Format format);

// A further Music export: its bytes stored under a format name ("it", "ogg", "event").
struct UmxMusic {
    std::vector<std::uint8_t> bytes;
    std::string formatName;
    std::string objectName;
};

struct UmxOptions {
    std::string objectName = "Song"; // the Music export's name
    int extraExportsBefore = 0;      // Texture exports before the music
    bool includeMusic = true;        // false: a package with only the other exports (at least one)
    bool musicSerialOffsetPastEnd = false; // the music export points past the file's end
    std::string formatName; // the music's format name; empty: the module format's ("it")
    // Not empty: a decoy before the music, an export of class Sound with the music's name and
    // its layout, holding these bytes; a reader that chose by name or layout would take it.
    std::vector<std::uint8_t> decoyBefore;
    std::vector<UmxMusic> musicAfter; // further Music exports, after the music
};

// Wraps music bytes (a module file, or any bytes under options.formatName) in an Unreal
// package of any version: the header, name table and object layout of the version (names
// without a length before 64, the music object's fields of 62+, 100+ and 120+, the format
// notes' padding before 60).
std::vector<std::uint8_t> WrapUmx(const std::vector<std::uint8_t>& moduleFile, Format format,
                                  std::uint16_t packageVersion, const UmxOptions& options = {});

// Synthesised samples (16-bit data, forward loop over the whole waveform when looped).
Sample MakeSquare(const std::string& name, int periodFrames, int periods, std::int16_t amplitude,
                  bool loop);
Sample MakeSaw(const std::string& name, int periodFrames, int periods, std::int16_t amplitude,
               bool loop);
Sample MakeSine(const std::string& name, int periodFrames, int periods, std::int16_t amplitude,
                bool loop);
// A decaying noise burst (not looped), e.g. a drum.
Sample MakeNoise(const std::string& name, int frames, std::int16_t amplitude, std::uint32_t seed);

// The standard six-section fixture: 4 channels, 3 samples, speed 6 / tempo 125, orders 0..5
// playing patterns 0..5; each pattern ends with a break at row 15 (each section lasts 16 rows,
// 1.92 s), and its first row plays a note that no other section's first row plays.
Module MakeSectionFixture();
// Sustain fixture for note reset: 2 channels, 2 looped samples, speed 6 / tempo 125.
// Order 0 (pattern 0): row 0 starts a long note on channel 0 (sample 1) that nothing stops.
// Order 1 (pattern 1): row 4 plays a note on channel 1 (sample 2), row 8 a note on channel 0
// (sample 2); nothing else. Orders 2..5 repeat pattern 1. Every pattern is 64 rows.
Module MakeSustainFixture();
inline constexpr int kSustainOtherChannelRow = 4;
inline constexpr int kSustainSameChannelRow = 8;

} // namespace tunvane::modwriter

#endif
