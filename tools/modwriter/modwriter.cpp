/*
 * Turns an in-memory tracker module into the bytes of a MOD, S3M, XM or IT file, can wrap such
 * bytes in an Unreal package, and builds small synthetic samples and test songs. Write picks one
 * writer per format. Each writer appends to a growing byte vector, and where a size or offset
 * isn't known yet it leaves zeros and patches them later. Shared helpers translate notes, volumes
 * and effects, bring most out-of-range values into the format's limits instead of failing, and
 * supply empty cells where a pattern is missing. The usual path is to fill a Module, pass it to
 * Write, then hand the result to WrapUmx if a package is wanted.
 */
#include "modwriter/modwriter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace tunvane::modwriter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the low 8 bits of the value, so callers may pass wider integers or flags joined with OR.
void Put8(Bytes& b, unsigned v) {
    b.push_back(static_cast<std::uint8_t>(v));
}
// Low byte first, whatever the host's byte order: 0x1320 is written as 20 13.
void Put16(Bytes& b, unsigned v) {
    Put8(b, v & 0xFF);
    Put8(b, (v >> 8) & 0xFF);
}
void Put32(Bytes& b, std::uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
// High byte first. MOD stores its sample lengths and loop points this way, unlike the other
// formats here.
void Put16BE(Bytes& b, unsigned v) {
    Put8(b, (v >> 8) & 0xFF);
    Put8(b, v & 0xFF);
}
// Writes exactly width bytes: longer text is cut and shorter text is padded with zeros. Text that
// fills the field gets no terminator, which is what fixed tags such as "SCRM" need.
void PutText(Bytes& b, const std::string& s, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        Put8(b, i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
    }
}
// Overwrites two bytes that are already in the buffer and doesn't grow it. The caller must have
// written a placeholder at this position first, as there is no bounds check.
void Set16(Bytes& b, std::size_t at, unsigned v) {
    b[at] = static_cast<std::uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
}
void Set32(Bytes& b, std::size_t at, std::uint32_t v) {
    Set16(b, at, v & 0xFFFF);
    Set16(b, at + 2, v >> 16);
}
// S3M pointers count units of 16 bytes, so whatever a pointer refers to has to start on such a
// boundary.
void Align16(Bytes& b) {
    while (b.size() % 16 != 0) {
        Put8(b, 0);
    }
}

// Keeps the high byte, which rounds towards minus infinity: 12000 becomes 46 and -12000 becomes
// -47.
std::int8_t To8(std::int16_t v) {
    return static_cast<std::int8_t>(v >> 8);
}

int ClampInt(int v, int lo, int hi) {
    return std::max(lo, std::min(hi, v));
}

// Packs two decimal digits into two nibbles, so 32 becomes 0x32. The input must be at most 99;
// callers limit it to 63 first.
std::uint8_t Bcd(std::uint8_t v) {
    return static_cast<std::uint8_t>(((v / 10) << 4) | (v % 10));
}

// Notes run from 1 (C-0) to 120 (B-9), with C-5 at 61. Empty, cut and off values fall outside this
// range and have to be handled separately by the caller.
bool IsRealNote(std::uint8_t n) {
    return n >= 1 && n <= 120;
}

// ---- effects

// MOD and XM: the Protracker letters 0-F.
bool ProtrackerEffect(const Cell& c, std::uint8_t* cmd, std::uint8_t* param) {
    *param = c.param;
    // The return value tells whether there is an effect to write. The command alone can't, because
    // arpeggio is command 0 as well.
    switch (c.effect) {
    case Effect::None:
        *cmd = 0;
        *param = 0;
        return false;
    case Effect::Arpeggio:
        *cmd = 0x0;
        return true;
    case Effect::PortaUp:
        *cmd = 0x1;
        return true;
    case Effect::PortaDown:
        *cmd = 0x2;
        return true;
    case Effect::TonePorta:
        *cmd = 0x3;
        return true;
    case Effect::Vibrato:
        *cmd = 0x4;
        return true;
    case Effect::Offset:
        *cmd = 0x9;
        return true;
    // Retrigger is the extended command E9x, so the high nibble of the parameter is the subcommand
    // and only 4 bits remain. An interval of 0 becomes 1, and 20 becomes 15.
    case Effect::Retrigger:
        *cmd = 0xE;
        *param = static_cast<std::uint8_t>(0x90 | ClampInt(c.param, 1, 15));
        return true;
    // Extended command E6x. Here 0 is a valid value, as it marks the loop start, so the lower
    // limit is 0 and not 1.
    case Effect::PatternLoop:
        *cmd = 0xE;
        *param = static_cast<std::uint8_t>(0x60 | ClampInt(c.param, 0, 15));
        return true;
    case Effect::VolumeSlide:
        *cmd = 0xA;
        return true;
    case Effect::Jump:
        *cmd = 0xB;
        return true;
    case Effect::SetVolume:
        *cmd = 0xC;
        *param = static_cast<std::uint8_t>(std::min<int>(c.param, 64));
        return true;
    // The target row is read as two decimal digits: a break to row 32 is written as 0x32, not
    // 0x20.
    case Effect::Break:
        *cmd = 0xD;
        *param = Bcd(static_cast<std::uint8_t>(std::min<int>(c.param, 63)));
        return true;
    // Speed and tempo share command F, and a player tells them apart by value: below 32 is speed,
    // from 32 up is tempo. The two ranges must stay apart, so a speed of 40 is written as 31
    // rather than turning into a tempo.
    case Effect::Speed:
        *cmd = 0xF;
        *param = static_cast<std::uint8_t>(ClampInt(c.param, 1, 31));
        return true;
    case Effect::Tempo:
        *cmd = 0xF;
        *param = static_cast<std::uint8_t>(std::max<int>(c.param, 32));
        return true;
    }
    // Reached for an effect without a case above. The command keeps the value the caller set
    // beforehand.
    return false;
}

// S3M and IT: letters A=1 ... Z=26.
bool ImpulseEffect(const Cell& c, bool it, std::uint8_t* cmd, std::uint8_t* param) {
    *param = c.param;
    // Subtracting 64 from a capital letter gives its number, since 'A' is 65. As above, the result
    // says whether an effect should be written at all.
    switch (c.effect) {
    case Effect::None:
        *cmd = 0;
        *param = 0;
        return false;
    case Effect::Speed:
        *cmd = 'A' - 64;
        return true;
    case Effect::Jump:
        *cmd = 'B' - 64;
        return true;
    // IT takes the row as a plain number and S3M as two decimal digits: row 32 is 0x20 in IT and
    // 0x32 in S3M.
    case Effect::Break:
        *cmd = 'C' - 64;
        *param =
            it ? std::min<std::uint8_t>(c.param, 63) : Bcd(std::min<std::uint8_t>(c.param, 63));
        return true;
    case Effect::VolumeSlide:
        *cmd = 'D' - 64;
        return true;
    case Effect::PortaDown:
        *cmd = 'E' - 64;
        return true;
    case Effect::PortaUp:
        *cmd = 'F' - 64;
        return true;
    case Effect::TonePorta:
        *cmd = 'G' - 64;
        return true;
    case Effect::Vibrato:
        *cmd = 'H' - 64;
        return true;
    case Effect::Arpeggio:
        *cmd = 'J' - 64;
        return true;
    case Effect::Offset:
        *cmd = 'O' - 64;
        return true;
    case Effect::Retrigger:
        *cmd = 'Q' - 64;
        // Volume nibble 8: no change (0 would repeat the previous Q's volume change).
        *param = static_cast<std::uint8_t>(0x80 | ClampInt(c.param, 1, 15));
        return true;
    // Loop is the special command SBx, so the parameter carries B in its high nibble and the count
    // in the low one.
    case Effect::PatternLoop:
        *cmd = 'S' - 64;
        *param = static_cast<std::uint8_t>(0xB0 | ClampInt(c.param, 0, 15));
        return true;
    // Parameters below 0x20 mean a tempo slide in IT, so a set tempo must be at least 32.
    case Effect::Tempo:
        *cmd = 'T' - 64;
        *param = static_cast<std::uint8_t>(std::max<int>(c.param, 32));
        return true;
    case Effect::SetVolume:
        *cmd = 0;
        *param = 0;
        return false; // goes to the volume column
    }
    return false;
}

// An explicit volume wins over a SetVolume effect, and the effect is the fallback. With volume 20
// and SetVolume 50 the result is 20. A cell with neither gives kNoVolume, which callers test
// before writing anything.
int CellVolume(const Cell& c) {
    if (c.volume != kNoVolume) {
        return ClampInt(c.volume, 0, 64);
    }
    if (c.effect == Effect::SetVolume) {
        return std::min<int>(c.param, 64);
    }
    return kNoVolume;
}

bool IsMarker(int order) {
    return order == kOrderSkip || order == kOrderEnd;
}

// Counts up to the highest pattern any order names, even if it was never added: orders 0 and 5
// with two stored patterns give 6. The gaps are then written as empty patterns through CellOf and
// RowsOf, so no order points outside the pattern table unless the format's own limit cuts the
// count.
int PatternCount(const Module& m) {
    int n = 0;
    for (int o : m.orders) {
        if (!IsMarker(o)) {
            n = std::max(n, o + 1);
        }
    }
    return std::max<int>(n, static_cast<int>(m.patterns.size()));
}

// S3M and IT keep the markers in the order list as they are.
unsigned ImpulseOrder(int order, int numPatterns) {
    // A real order beyond the written patterns is moved to the last one, so that it can't refer to
    // a pattern the file doesn't contain.
    return IsMarker(order) ? static_cast<unsigned>(order)
                           : static_cast<unsigned>(ClampInt(order, 0, numPatterns - 1));
}

// Lets the writers loop over the format's full grid without checking the pattern's own size. A
// missing pattern, row or channel reads as an empty cell. That cell is static, so the returned
// reference stays valid after the call.
const Cell& CellOf(const Module& m, int pattern, int row, int ch) {
    static const Cell empty;
    if (pattern < 0 || pattern >= static_cast<int>(m.patterns.size())) {
        return empty;
    }
    const Pattern& p = m.patterns[pattern];
    if (row >= p.rows || ch >= p.channels) {
        return empty;
    }
    return p.At(row, ch);
}

// A pattern that is named but not stored counts as 64 empty rows.
int RowsOf(const Module& m, int pattern) {
    if (pattern < 0 || pattern >= static_cast<int>(m.patterns.size())) {
        return 64;
    }
    return m.patterns[pattern].rows;
}

// ---- MOD

const int kPeriods[36] = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, // our C-4..B-4
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226, // C-5..B-5
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113, // C-6..B-6
};

// Returns 0 for anything that isn't a real note, which MOD reads as "no new note". Notes 49 to 84
// use the table. Others are computed from 428 at note 61, halving per octave, so note 37 gives
// 1712. The limits keep the result within the 12 bits a cell has for it.
int ModPeriod(std::uint8_t note) {
    if (!IsRealNote(note)) {
        return 0;
    }
    int idx = static_cast<int>(note) - 49; // C-4 = 49
    if (idx >= 0 && idx < 36) {
        return kPeriods[idx];
    }
    return ClampInt(static_cast<int>(std::lround(428.0 * std::pow(2.0, -(note - 61) / 12.0))), 28,
                    3424);
}

Bytes WriteMod(const Module& m) {
    // Works on a copy, because the step below may put speed and tempo effects into the first
    // pattern and the caller's module must stay unchanged.
    Module mod = m;
    int channels = ClampInt(mod.channels, 1, 32);
    // MOD has no initial speed/tempo fields: put them in the first row played.
    if (!mod.orders.empty() && (mod.speed != 6 || mod.tempo != 125)) {
        int p = mod.orders[0];
        if (p >= 0 && p < static_cast<int>(mod.patterns.size())) {
            Pattern& pat = mod.patterns[p];
            bool needSpeed = mod.speed != 6;
            bool needTempo = mod.tempo != 125;
            // Speed takes the first free effect slot of row 0 and tempo the next one, so existing
            // effects aren't overwritten. With four free channels, speed 3 and tempo 140 become
            // F03 in channel 0 and F8C in channel 1. If the row has too few free slots, what is
            // left over isn't written.
            for (int ch = 0; ch < pat.channels && (needSpeed || needTempo); ++ch) {
                Cell& c = pat.At(0, ch);
                if (c.effect == Effect::None) {
                    if (needSpeed) {
                        c.effect = Effect::Speed;
                        c.param = static_cast<std::uint8_t>(mod.speed);
                        needSpeed = false;
                    } else {
                        c.effect = Effect::Tempo;
                        c.param = static_cast<std::uint8_t>(mod.tempo);
                        needTempo = false;
                    }
                }
            }
        }
    }
    Bytes b;
    PutText(b, mod.title, 20);
    // The header has room for exactly 31 samples, used or not. Unused slots still need their full
    // 30 bytes, or everything after them would shift.
    for (int i = 0; i < 31; ++i) {
        if (i < static_cast<int>(mod.samples.size())) {
            const Sample& s = mod.samples[i];
            // The length is stored as a 16-bit count of 2-byte words, so at most 65535 * 2 =
            // 131070 bytes fit and an odd last byte is dropped: 5001 becomes 5000. The loop that
            // writes the sample data must use the same formula.
            std::size_t len = std::min<std::size_t>(s.data.size(), 131070) & ~std::size_t{1};
            PutText(b, s.name, 22);
            Put16BE(b, static_cast<unsigned>(len / 2));
            // Finetune is in eighths of a semitone, or 96 steps per octave, with 8363 Hz as zero.
            // It is a signed 4-bit value, hence the range -8 to 7 and the mask: -1 is stored as
            // 0xF. Rates further away are only approximated by the nearest limit.
            int ft = ClampInt(static_cast<int>(std::lround(96.0 * std::log2(s.c5speed / 8363.0))),
                              -8, 7);
            Put8(b, static_cast<unsigned>(ft) & 0x0F);
            Put8(b, std::min<unsigned>(s.volume, 64));
            // The loop has to fit in the data that is kept after cutting. Otherwise start 0 and
            // length 1 are written, which in MOD means no loop.
            if (s.loopEnd > s.loopStart && s.loopEnd <= len) {
                Put16BE(b, s.loopStart / 2);
                Put16BE(b, (s.loopEnd - s.loopStart) / 2);
            } else {
                Put16BE(b, 0);
                Put16BE(b, 1);
            }
        } else {
            PutText(b, "", 22);
            Put16BE(b, 0);
            Put8(b, 0);
            Put8(b, 0);
            Put16BE(b, 0);
            Put16BE(b, 1);
        }
    }
    int orders = std::min<int>(static_cast<int>(mod.orders.size()), 128);
    Put8(b, static_cast<unsigned>(orders));
    // 127 is what ProTracker writes where no restart is meant.
    Put8(b, mod.restart > 0 && mod.restart < orders ? static_cast<unsigned>(mod.restart) : 127u);
    int patterns = 0;
    // The order table has 128 entries whatever the song length, and markers and unused entries
    // become pattern 0. MOD stores no pattern count; readers take the highest entry plus one. The
    // same maximum is therefore used here, so that the sample data starts where a reader expects
    // it. There is always at least one pattern.
    for (int i = 0; i < 128; ++i) {
        int o = i < orders && !IsMarker(mod.orders[i]) ? ClampInt(mod.orders[i], 0, 127) : 0;
        patterns = std::max(patterns, o + 1);
        Put8(b, static_cast<unsigned>(o));
    }
    // The tag tells a reader how many channels each row has: 4 gives "M.K.", 6 gives "6CHN" and 12
    // gives "12CH".
    if (channels == 4) {
        PutText(b, "M.K.", 4);
    } else if (channels < 10) {
        PutText(b, std::to_string(channels) + "CHN", 4);
    } else {
        PutText(b, std::to_string(channels) + "CH", 4);
    }
    for (int p = 0; p < patterns; ++p) {
        // MOD patterns always have 64 rows. Shorter ones are filled up with empty cells, and rows
        // from 64 on are left out.
        for (int row = 0; row < 64; ++row) {
            for (int ch = 0; ch < channels; ++ch) {
                const Cell& c = CellOf(mod, p, row, ch);
                Cell cc = c;
                int vol = CellVolume(c);
                // MOD has no volume column, so a volume can only go in the effect slot. It is used
                // when that slot is free; a cell that already has an effect keeps the effect and
                // loses its volume.
                if (cc.effect == Effect::None && vol != kNoVolume) {
                    cc.effect = Effect::SetVolume;
                    cc.param = static_cast<std::uint8_t>(vol);
                }
                std::uint8_t cmd = 0;
                std::uint8_t param = 0;
                ProtrackerEffect(cc, &cmd, &param);
                int period = ModPeriod(c.note);
                unsigned smp = std::min<unsigned>(c.instrument, 31);
                // Four bytes per cell: the sample number is split between the high nibbles of
                // bytes 1 and 3, and the period takes the 12 bits between them. Sample 17 with
                // period 428 (0x1AC) and effect C20 gives 11 AC 1C 20.
                Put8(b, (smp & 0xF0) | ((period >> 8) & 0x0F));
                Put8(b, period & 0xFF);
                Put8(b, ((smp & 0x0F) << 4) | (cmd & 0x0F));
                Put8(b, param);
            }
        }
    }
    // The data follows in header order with no pointers or gaps, so each length must equal the one
    // in that sample's header.
    for (int i = 0; i < std::min<int>(31, static_cast<int>(mod.samples.size())); ++i) {
        const Sample& s = mod.samples[i];
        std::size_t len = std::min<std::size_t>(s.data.size(), 131070) & ~std::size_t{1};
        for (std::size_t k = 0; k < len; ++k) {
            Put8(b, static_cast<std::uint8_t>(To8(s.data[k])));
        }
    }
    return b;
}

// ---- S3M

std::uint8_t S3mNote(std::uint8_t note) {
    // Cut and off share the one stop value written here. This test has to come before IsRealNote,
    // which would otherwise turn them into "no note".
    if (note == kNoteCut || note == kNoteOff) {
        return 254;
    }
    if (!IsRealNote(note)) {
        return 255;
    }
    // The octave goes in the high nibble and the semitone in the low one, one octave below our
    // numbering: note 61 gives 48 and so 0x40. Notes 1 to 12 are below the range and become the
    // lowest note.
    int v = ClampInt(static_cast<int>(note) - 13, 0, 9 * 12 + 11);
    return static_cast<std::uint8_t>(((v / 12) << 4) | (v % 12));
}

// Writes the header, then pointer tables filled with zeros, then sample headers, patterns and
// sample data. Each part patches its own pointer once its position is known, so the tables must be
// reserved before any of the parts is written.
Bytes WriteS3m(const Module& m) {
    int channels = ClampInt(m.channels, 1, 16);
    int numSamples = std::min<int>(static_cast<int>(m.samples.size()), 99);
    int numPatterns = std::min(PatternCount(m), 100);
    int numOrders = static_cast<int>(m.orders.size());
    // The count includes the closing 255 and is made even: 5 orders give 6 entries, while 6 orders
    // give 8. The extra entry is 255 too.
    int ordNum = numOrders + 1; // ends with 255
    if (ordNum % 2 != 0) {
        ++ordNum;
    }
    Bytes b;
    PutText(b, m.title, 28);
    Put8(b, 0x1A);
    Put8(b, 16);
    Put16(b, 0);
    Put16(b, static_cast<unsigned>(ordNum));
    Put16(b, static_cast<unsigned>(numSamples));
    Put16(b, static_cast<unsigned>(numPatterns));
    Put16(b, 0);      // flags
    Put16(b, 0x1320); // made with ST 3.20
    // Has to agree with the sample data at the end, where the sign bit of each value is flipped.
    Put16(b, 2);      // unsigned samples
    PutText(b, "SCRM", 4);
    Put8(b, 64); // global volume
    Put8(b, static_cast<unsigned>(ClampInt(m.speed, 1, 255)));
    Put8(b, static_cast<unsigned>(ClampInt(m.tempo, 33, 255)));
    Put8(b, 0x80 | 48); // stereo, master volume 48
    Put8(b, 0);         // ultra click removal
    Put8(b, 0);         // no panning table
    PutText(b, "", 8);
    Put16(b, 0);
    for (int ch = 0; ch < 32; ++ch) {
        // Values 0 to 7 are left channels and 8 to 15 right ones, so channels alternate: 0, 8, 1,
        // 9 and so on. 255 marks a channel as unused. The limit of 16 channels keeps the values
        // within these two groups.
        Put8(b, ch < channels ? static_cast<unsigned>((ch & 1) ? 8 + (ch >> 1) : (ch >> 1)) : 255u);
    }
    for (int i = 0; i < ordNum; ++i) {
        Put8(b, i < numOrders ? ImpulseOrder(m.orders[i], numPatterns) : 255u);
    }
    std::size_t insPtrs = b.size();
    for (int i = 0; i < numSamples; ++i) {
        Put16(b, 0);
    }
    std::size_t patPtrs = b.size();
    for (int i = 0; i < numPatterns; ++i) {
        Put16(b, 0);
    }
    std::vector<std::size_t> sampleHeaders;
    for (int i = 0; i < numSamples; ++i) {
        Align16(b);
        // The pointer is a 16-bit count of 16-byte units. The alignment just before makes the
        // division exact.
        Set16(b, insPtrs + 2 * i, static_cast<unsigned>(b.size() / 16));
        sampleHeaders.push_back(b.size());
        const Sample& s = m.samples[i];
        // A loop that is empty or runs past the data is dropped, and its start and end are then
        // written as 0.
        bool looped = s.loopEnd > s.loopStart && s.loopEnd <= s.data.size();
        Put8(b, 1);
        PutText(b, "", 12);
        // This byte and the next two form the data pointer at header offsets 13 to 15. They can be
        // filled in only when the sample data is placed.
        Put8(b, 0);
        Put16(b, 0); // data pointer, set below
        Put32(b, static_cast<std::uint32_t>(s.data.size()));
        Put32(b, looped ? s.loopStart : 0);
        Put32(b, looped ? s.loopEnd : 0);
        Put8(b, std::min<unsigned>(s.volume, 64));
        Put8(b, 0);
        Put8(b, 0);
        Put8(b, (looped ? 1u : 0u) | (s.sixteenBit ? 4u : 0u));
        Put32(b, s.c5speed);
        PutText(b, "", 12);
        PutText(b, s.name, 28);
        PutText(b, "SCRS", 4);
    }
    for (int p = 0; p < numPatterns; ++p) {
        Align16(b);
        Set16(b, patPtrs + 2 * p, static_cast<unsigned>(b.size() / 16));
        std::size_t start = b.size();
        Put16(b, 0);
        for (int row = 0; row < 64; ++row) {
            for (int ch = 0; ch < channels; ++ch) {
                const Cell& c = CellOf(m, p, row, ch);
                std::uint8_t cmd = 0;
                std::uint8_t param = 0;
                bool hasFx = ImpulseEffect(c, false, &cmd, &param);
                int vol = CellVolume(c);
                // Note and instrument share one flag, so both bytes are written if either is
                // present. For an instrument alone S3mNote supplies 255, meaning no note.
                bool hasNote = c.note != kNoNote || c.instrument != 0;
                // Empty cells take no bytes, and they must not: without flags, channel 0 would be
                // written as 0, which ends the row.
                if (!hasNote && vol == kNoVolume && !hasFx) {
                    continue;
                }
                // The low bits hold the channel and the top three bits announce which fields
                // follow, in the order they are written below.
                Put8(b, static_cast<unsigned>(ch) | (hasNote ? 0x20u : 0u) |
                            (vol != kNoVolume ? 0x40u : 0u) | (hasFx ? 0x80u : 0u));
                if (hasNote) {
                    Put8(b, S3mNote(c.note));
                    Put8(b, std::min<unsigned>(c.instrument, 99));
                }
                if (vol != kNoVolume) {
                    Put8(b, static_cast<unsigned>(vol));
                }
                if (hasFx) {
                    Put8(b, cmd);
                    Put8(b, param);
                }
            }
            Put8(b, 0);
        }
        // The length counts its own two bytes, since start was taken before the placeholder.
        Set16(b, start, static_cast<unsigned>(b.size() - start));
    }
    for (int i = 0; i < numSamples; ++i) {
        Align16(b);
        std::uint32_t para = static_cast<std::uint32_t>(b.size() / 16);
        // The 24-bit unit count is stored with its top byte first, then the low 16 bits in
        // little-endian order. Data at offset 0x123450 is unit 0x12345 and is stored as 01 45 23.
        b[sampleHeaders[i] + 13] = static_cast<std::uint8_t>(para >> 16);
        Set16(b, sampleHeaders[i] + 14, para & 0xFFFF);
        const Sample& s = m.samples[i];
        for (std::int16_t v : s.data) {
            if (s.sixteenBit) {
                // Flipping the top bit turns signed into unsigned values: -32768 becomes 0 and 0
                // becomes 0x8000.
                Put16(b, static_cast<std::uint16_t>(v) ^ 0x8000u);
            } else {
                Put8(b, static_cast<std::uint8_t>(To8(v)) ^ 0x80u);
            }
        }
    }
    return b;
}

// ---- XM

Bytes WriteXm(const Module& m) {
    int channels = ClampInt(m.channels, 1, 32);
    int numPatterns = std::min(PatternCount(m), 256);
    int numInstruments = std::min<int>(static_cast<int>(m.samples.size()), 128);
    int numOrders = std::min<int>(static_cast<int>(m.orders.size()), 256);
    Bytes b;
    PutText(b, "Extended Module: ", 17);
    PutText(b, m.title, 20);
    Put8(b, 0x1A);
    PutText(b, "Tunvane modwriter", 20);
    Put16(b, 0x0104);
    // The header size is counted from this field on: 4 bytes here, eight 16-bit fields and 256
    // orders make 276.
    Put32(b, 276);
    Put16(b, static_cast<unsigned>(numOrders));
    Put16(b, m.restart > 0 && m.restart < numOrders ? static_cast<unsigned>(m.restart) : 0u);
    Put16(b, static_cast<unsigned>(channels));
    Put16(b, static_cast<unsigned>(numPatterns));
    Put16(b, static_cast<unsigned>(numInstruments));
    Put16(b, 1); // linear frequencies
    Put16(b, static_cast<unsigned>(ClampInt(m.speed, 1, 31)));
    Put16(b, static_cast<unsigned>(ClampInt(m.tempo, 32, 255)));
    for (int i = 0; i < 256; ++i) {
        // The order table always has 256 entries. Markers become pattern 0 here but still count in
        // the song length above.
        Put8(b, i < numOrders && !IsMarker(m.orders[i])
                    ? static_cast<unsigned>(ClampInt(m.orders[i], 0, numPatterns - 1))
                    : 0u);
    }
    for (int p = 0; p < numPatterns; ++p) {
        int rows = ClampInt(RowsOf(m, p), 1, 256);
        // Size of the pattern header: 4 bytes for this field, 1 for the packing type, 2 for the
        // rows and 2 for the packed size.
        Put32(b, 9);
        Put8(b, 0);
        Put16(b, static_cast<unsigned>(rows));
        std::size_t sizeAt = b.size();
        Put16(b, 0);
        // Taken after the size field, because the packed size covers only the cell data and not
        // the header, unlike in S3M.
        std::size_t start = b.size();
        for (int row = 0; row < rows; ++row) {
            for (int ch = 0; ch < channels; ++ch) {
                const Cell& c = CellOf(m, p, row, ch);
                std::uint8_t note = 0;
                if (c.note == kNoteOff || c.note == kNoteCut) {
                    note = 97;
                } else if (IsRealNote(c.note)) {
                    // XM notes run from 1 to 96, an octave below ours: 61 becomes 49. Notes
                    // outside are moved to the nearest end. 97 is key off, and a cut is written as
                    // key off as well.
                    note = static_cast<std::uint8_t>(ClampInt(c.note - 12, 1, 96));
                }
                int vol = c.volume != kNoVolume ? ClampInt(c.volume, 0, 64) : kNoVolume;
                Cell cc = c;
                // A SetVolume effect moves to the volume column when that is free, which empties
                // the effect slot. If the cell has both, the column keeps its own value and the
                // effect is written as command C.
                if (cc.effect == Effect::SetVolume && vol == kNoVolume) {
                    vol = std::min<int>(cc.param, 64);
                    cc.effect = Effect::None;
                }
                std::uint8_t cmd = 0;
                std::uint8_t param = 0;
                bool hasFx = ProtrackerEffect(cc, &cmd, &param);
                // Bit 7 marks a packed cell and the low five bits say which fields follow. An
                // empty cell still takes this one byte, since XM has no marker for the end of a
                // row and a reader counts cells.
                std::uint8_t mask = 0x80;
                if (note != 0)
                    mask |= 1;
                if (c.instrument != 0)
                    mask |= 2;
                if (vol != kNoVolume)
                    mask |= 4;
                // Command and parameter are always written together, even for arpeggio, whose
                // command is 0, or for a parameter of 0.
                if (hasFx)
                    mask |= 8 | 16;
                Put8(b, mask);
                if (mask & 1)
                    Put8(b, note);
                if (mask & 2)
                    Put8(b, std::min<unsigned>(c.instrument, 128));
                // Volumes 0 to 64 occupy the values 0x10 to 0x50 of the column, so 48 is written
                // as 0x40.
                if (mask & 4)
                    Put8(b, 0x10u + static_cast<unsigned>(vol));
                if (mask & 8)
                    Put8(b, cmd);
                if (mask & 16)
                    Put8(b, param);
            }
        }
        Set16(b, sizeAt, static_cast<unsigned>(b.size() - start));
    }
    // Each sample gets an instrument of its own. Instrument header, sample header and data follow
    // one another directly, so a reader finds the next instrument only if all sizes here are
    // right.
    for (int i = 0; i < numInstruments; ++i) {
        const Sample& s = m.samples[i];
        std::size_t start = b.size();
        Put32(b, 263);
        PutText(b, s.name, 22);
        Put8(b, 0);
        Put16(b, 1);
        Put32(b, 40);
        // Maps each of the 96 keys to the instrument's first and only sample.
        for (int k = 0; k < 96; ++k) {
            Put8(b, 0);
        }
        // Fills the header up to the size declared in its first field; zeros switch the remaining
        // features off.
        while (b.size() < start + 263) {
            Put8(b, 0); // envelopes off, no vibrato, no fadeout, reserved
        }
        bool looped = s.loopEnd > s.loopStart && s.loopEnd <= s.data.size();
        // XM gives length and loop in bytes, not frames, so 16-bit samples count double. It also
        // stores the loop's length rather than its end.
        unsigned bytesPer = s.sixteenBit ? 2 : 1;
        // The sample rate is expressed as whole semitones from 8363 Hz plus a fine part in 1/128
        // semitones. 44100 Hz lies 28.78 semitones above, giving 28 and 100. The lower limit of 1
        // keeps the logarithm finite when the rate is 0.
        double semis = 12.0 * std::log2(std::max<double>(s.c5speed, 1.0) / 8363.0);
        int rel = static_cast<int>(std::floor(semis));
        int fine = static_cast<int>(std::lround((semis - rel) * 128.0));
        // Rounding can yield exactly 128, which doesn't fit in a signed byte, so it carries into
        // the next semitone.
        if (fine >= 128) {
            fine -= 128;
            ++rel;
        }
        rel = ClampInt(rel, -96, 95);
        Put32(b, static_cast<std::uint32_t>(s.data.size() * bytesPer));
        Put32(b, looped ? s.loopStart * bytesPer : 0);
        Put32(b, looped ? (s.loopEnd - s.loopStart) * bytesPer : 0);
        Put8(b, std::min<unsigned>(s.volume, 64));
        Put8(b, static_cast<unsigned>(static_cast<std::int8_t>(fine)) & 0xFF);
        Put8(b, (looped ? 1u : 0u) | (s.sixteenBit ? 16u : 0u));
        Put8(b, 128);
        Put8(b, static_cast<unsigned>(static_cast<std::int8_t>(rel)) & 0xFF);
        Put8(b, 0);
        PutText(b, s.name, 22);
        if (s.sixteenBit) {
            // Each value is stored as the difference from the one before, wrapping at 16 bits. A
            // reader adds the differences up with the same wrapping and gets the exact values
            // back.
            std::int16_t prev = 0;
            for (std::int16_t v : s.data) {
                Put16(b, static_cast<std::uint16_t>(static_cast<std::int16_t>(v - prev)));
                prev = v;
            }
        } else {
            std::int8_t prev = 0;
            for (std::int16_t v : s.data) {
                // Converts to 8 bits before taking the difference, so rounding errors don't add up
                // over the sample. A step from 100 to -100 is stored as 56, and 100 + 56 wraps
                // back to -100.
                std::int8_t x = To8(v);
                Put8(b, static_cast<std::uint8_t>(static_cast<std::int8_t>(x - prev)));
                prev = x;
            }
        }
    }
    return b;
}

// ---- IT

Bytes WriteIt(const Module& m) {
    int channels = ClampInt(m.channels, 1, 64);
    int numSamples = std::min<int>(static_cast<int>(m.samples.size()), 99);
    int numPatterns = std::min(PatternCount(m), 200);
    int numOrders = std::min<int>(static_cast<int>(m.orders.size()), 255);
    // One more entry for the closing 255. The count needn't be even here, as IT uses plain byte
    // offsets.
    int ordNum = numOrders + 1;
    Bytes b;
    PutText(b, "IMPM", 4);
    PutText(b, m.title, 26);
    Put16(b, 0x1004);
    Put16(b, static_cast<unsigned>(ordNum));
    Put16(b, 0);
    Put16(b, static_cast<unsigned>(numSamples));
    Put16(b, static_cast<unsigned>(numPatterns));
    Put16(b, 0x0214);
    Put16(b, 0x0214);
    // The flag for instruments is not set, so the number in a cell selects a sample directly. This
    // matches the instrument count of 0 above.
    Put16(b, 1 | 8); // stereo, linear slides, sample mode
    Put16(b, 0);
    Put8(b, 128);
    Put8(b, 48);
    Put8(b, static_cast<unsigned>(ClampInt(m.speed, 1, 255)));
    Put8(b, static_cast<unsigned>(ClampInt(m.tempo, 32, 255)));
    Put8(b, 128);
    Put8(b, 0);
    Put16(b, 0);
    Put32(b, 0);
    Put32(b, 0);
    for (int ch = 0; ch < 64; ++ch) {
        // 32 is the centre position, and adding 128 switches off a channel the song doesn't use.
        Put8(b, ch < channels ? 32u : 32u | 128u);
    }
    for (int ch = 0; ch < 64; ++ch) {
        Put8(b, 64);
    }
    for (int i = 0; i < ordNum; ++i) {
        Put8(b, i < numOrders ? ImpulseOrder(m.orders[i], numPatterns) : 255u);
    }
    std::size_t smpPtrs = b.size();
    for (int i = 0; i < numSamples; ++i) {
        Put32(b, 0);
    }
    std::size_t patPtrs = b.size();
    for (int i = 0; i < numPatterns; ++i) {
        Put32(b, 0);
    }
    std::vector<std::size_t> headers;
    for (int i = 0; i < numSamples; ++i) {
        // IT pointers are absolute file offsets in bytes, so no alignment is needed.
        Set32(b, smpPtrs + 4 * i, static_cast<std::uint32_t>(b.size()));
        headers.push_back(b.size());
        const Sample& s = m.samples[i];
        bool looped = s.loopEnd > s.loopStart && s.loopEnd <= s.data.size();
        PutText(b, "IMPS", 4);
        PutText(b, "", 12);
        Put8(b, 0);
        Put8(b, 64);
        // Bit 0 says that sample data is present, bit 1 marks 16-bit data and bit 4 a loop.
        Put8(b, 1u | (s.sixteenBit ? 2u : 0u) | (looped ? 16u : 0u));
        Put8(b, std::min<unsigned>(s.volume, 64));
        PutText(b, s.name, 26);
        Put8(b, 1);  // signed samples
        Put8(b, 32); // default pan, not used
        Put32(b, static_cast<std::uint32_t>(s.data.size()));
        Put32(b, looped ? s.loopStart : 0);
        Put32(b, looped ? s.loopEnd : 0);
        Put32(b, s.c5speed);
        Put32(b, 0);
        Put32(b, 0);
        Put32(b, 0); // data pointer, set below
        Put8(b, 0);
        Put8(b, 0);
        Put8(b, 0);
        Put8(b, 0);
    }
    for (int p = 0; p < numPatterns; ++p) {
        Set32(b, patPtrs + 4 * p, static_cast<std::uint32_t>(b.size()));
        // A pattern shorter than 32 rows is extended with empty rows, because this is the smallest
        // size written; rows past 200 are dropped.
        int rows = ClampInt(RowsOf(m, p), 32, 200);
        std::size_t start = b.size();
        Put16(b, 0);
        Put16(b, static_cast<unsigned>(rows));
        Put32(b, 0);
        for (int row = 0; row < rows; ++row) {
            for (int ch = 0; ch < channels; ++ch) {
                const Cell& c = CellOf(m, p, row, ch);
                std::uint8_t cmd = 0;
                std::uint8_t param = 0;
                bool hasFx = ImpulseEffect(c, true, &cmd, &param);
                int vol = CellVolume(c);
                // Unlike S3M, note and instrument have separate bits, so either can be written
                // without the other.
                std::uint8_t mask = 0;
                if (c.note != kNoNote)
                    mask |= 1;
                if (c.instrument != 0)
                    mask |= 2;
                if (vol != kNoVolume)
                    mask |= 4;
                if (hasFx)
                    mask |= 8;
                // An empty cell is simply skipped; the channel number in front of the others shows
                // which ones are present.
                if (mask == 0) {
                    continue;
                }
                // Channels count from 1, leaving 0 free to end the row. Bit 7 announces that a
                // mask byte follows. It is set every time, so no cell depends on the mask last
                // used in its channel.
                Put8(b, static_cast<unsigned>(ch + 1) | 0x80u);
                Put8(b, mask);
                if (mask & 1) {
                    // IT counts notes from 0, so 61 becomes 60. Unlike S3M and XM, it has separate
                    // values for off and cut.
                    std::uint8_t n = c.note == kNoteOff   ? 255
                                     : c.note == kNoteCut ? 254
                                                          : static_cast<std::uint8_t>(c.note - 1);
                    Put8(b, n);
                }
                if (mask & 2)
                    Put8(b, std::min<unsigned>(c.instrument, 99));
                if (mask & 4)
                    Put8(b, static_cast<unsigned>(vol));
                if (mask & 8) {
                    Put8(b, cmd);
                    Put8(b, param);
                }
            }
            Put8(b, 0);
        }
        // The length leaves out the 8-byte pattern header, which begins at start.
        Set16(b, start, static_cast<unsigned>(b.size() - start - 8));
    }
    for (int i = 0; i < numSamples; ++i) {
        // 72 is the position of the data pointer in the sample header: 48 bytes up to the length,
        // then six 32-bit fields. Any change to the fields before it must change this number too.
        Set32(b, headers[i] + 72, static_cast<std::uint32_t>(b.size()));
        const Sample& s = m.samples[i];
        for (std::int16_t v : s.data) {
            if (s.sixteenBit) {
                Put16(b, static_cast<std::uint16_t>(v));
            } else {
                Put8(b, static_cast<std::uint8_t>(To8(v)));
            }
        }
    }
    return b;
}

// ---- UMX

void PutCompact(Bytes& b, std::int64_t value) {
    // Variable-length integer of Unreal packages. The first byte holds the sign in bit 7, "more
    // follows" in bit 6 and the lowest 6 bits; later bytes hold 7 bits each, with bit 7 for
    // "more". 100 becomes 64 01, -2 becomes 82, and 0 is a single zero byte.
    std::uint64_t mag = static_cast<std::uint64_t>(value < 0 ? -value : value);
    std::uint8_t first = static_cast<std::uint8_t>(mag & 0x3F);
    if (value < 0)
        first |= 0x80;
    mag >>= 6;
    if (mag != 0)
        first |= 0x40;
    Put8(b, first);
    while (mag != 0) {
        std::uint8_t next = static_cast<std::uint8_t>(mag & 0x7F);
        mag >>= 7;
        if (mag != 0)
            next |= 0x80;
        Put8(b, next);
    }
}

} // namespace

// Also supplies the format name that WrapUmx stores when the options don't give one.
const char* FormatName(Format format) {
    switch (format) {
    case Format::MOD:
        return "mod";
    case Format::S3M:
        return "s3m";
    case Format::XM:
        return "xm";
    case Format::IT:
        return "it";
    }
    return "mod";
}

Pattern::Pattern(int rowCount, int channelCount)
    : rows(rowCount), channels(channelCount),
      cells(static_cast<std::size_t>(rowCount * channelCount)) {}

// The bounds check is on the combined index and throws std::out_of_range past the last cell. The
// channel itself must be below the channel count: in a pattern of 4 channels, At(0, 4) is the same
// cell as At(1, 0).
Cell& Pattern::At(int row, int channel) {
    return cells.at(static_cast<std::size_t>(row * channels + channel));
}
const Cell& Pattern::At(int row, int channel) const {
    return cells.at(static_cast<std::size_t>(row * channels + channel));
}

// Uses the module's channel count at the time of the call, so set channels before adding patterns.
// The returned index is the number to put in the order list.
int Module::AddPattern(int rowCount) {
    patterns.emplace_back(rowCount, channels);
    return static_cast<int>(patterns.size()) - 1;
}

std::vector<std::uint8_t> Write(const Module& module, Format format) {
    switch (format) {
    case Format::MOD:
        return WriteMod(module);
    case Format::S3M:
        return WriteS3m(module);
    case Format::XM:
        return WriteXm(module);
    case Format::IT:
        return WriteIt(module);
    }
    return {};
}

std::vector<std::uint8_t> WrapUmx(const std::vector<std::uint8_t>& moduleFile, Format format,
                                  std::uint16_t version, const UmxOptions& options) {
    // Names: fixed ones first, then one per extra export, then those of the decoy and of the
    // further music.
    std::vector<std::string> names = {"None",
                                      "Core",
                                      "Class",
                                      "Music",
                                      "Engine",
                                      "Texture",
                                      options.objectName,
                                      options.formatName.empty() ? FormatName(format)
                                                                 : options.formatName};
    const int kNone = 0, kCore = 1, kClass = 2, kMusic = 3, kEngine = 4, kTexture = 5, kObject = 6,
              kFormat = 7;
    (void)kEngine;
    int extras = std::max(0, options.extraExportsBefore);
    // With no music or other object asked for, one extra is added so that the package has at least
    // one export.
    if (!options.includeMusic && options.decoyBefore.empty() && options.musicAfter.empty()) {
        extras = std::max(1, extras);
    }
    for (int i = 0; i < extras; ++i) {
        names.push_back("Tex" + std::to_string(i));
    }
    const bool decoy = !options.decoyBefore.empty();
    // Position the next name will get. It stands for "Sound" only if the decoy is present, so it
    // may be used only then.
    const int kSound = static_cast<int>(names.size());
    if (decoy) {
        names.push_back("Sound");
    }
    std::vector<std::pair<int, int>> afterNames; // object name, format name
    for (const UmxMusic& m : options.musicAfter) {
        names.push_back(m.objectName);
        names.push_back(m.formatName);
        afterNames.emplace_back(static_cast<int>(names.size()) - 2,
                                static_cast<int>(names.size()) - 1);
    }
    // Stored in the header long before the export table is written, so it must count exactly the
    // entries pushed further down.
    const std::uint32_t exportCount = static_cast<std::uint32_t>(
        extras + (decoy ? 1 : 0) + (options.includeMusic ? 1 : 0) + options.musicAfter.size());
    auto putPackageRef = [](Bytes& out) { Put32(out, 0); };
    Bytes b;
    PutText(b, "\xC1\x83\x2A\x9E", 4);
    Put16(b, version);
    Put16(b, 0);
    Put32(b, 1);
    Put32(b, static_cast<std::uint32_t>(names.size()));
    std::size_t nameOffsetAt = b.size();
    Put32(b, 0);
    Put32(b, exportCount);
    std::size_t exportOffsetAt = b.size();
    Put32(b, 0);
    Put32(b, decoy ? 3 : 2);
    std::size_t importOffsetAt = b.size();
    Put32(b, 0);
    std::size_t guidAt = 0;
    // Packages below version 68 keep the identifier in a separate table found through an offset.
    // From 68 on it stands in the header, followed by one generation record with the export and
    // name counts.
    if (version < 68) {
        Put32(b, 1);
        guidAt = b.size();
        Put32(b, 0); // heritage offset, set below
    } else {
        for (int i = 0; i < 16; ++i) {
            Put8(b, static_cast<unsigned>(0x10 + i));
        }
        Put32(b, 1);
        Put32(b, exportCount);
        Put32(b, static_cast<std::uint32_t>(names.size()));
    }
    if (version < 68) {
        Set32(b, guidAt, static_cast<std::uint32_t>(b.size()));
        for (int i = 0; i < 16; ++i) {
            Put8(b, static_cast<unsigned>(0x10 + i));
        }
    }
    Set32(b, nameOffsetAt, static_cast<std::uint32_t>(b.size()));
    for (const std::string& n : names) {
        // From version 64 a name is preceded by its length, which includes the closing zero:
        // "None" has length 5. Older packages rely on the zero alone.
        if (version >= 64) {
            PutCompact(b, static_cast<std::int64_t>(n.size() + 1));
        }
        PutText(b, n, n.size());
        Put8(b, 0);
        Put32(b, 0x04070010);
    }
    Set32(b, importOffsetAt, static_cast<std::uint32_t>(b.size()));
    // Import 0: Core.Class "Music"; import 1: Core.Class "Texture"; import 2: "Sound".
    for (int cls : {kMusic, kTexture, kSound}) {
        // Without a decoy the index belongs to no "Sound" entry. Leaving here also keeps the
        // number of imports at the 2 given in the header.
        if (cls == kSound && !decoy) {
            break;
        }
        PutCompact(b, kCore);
        PutCompact(b, kClass);
        putPackageRef(b);
        PutCompact(b, cls);
    }
    // Object data.
    struct Exp {
        // A negative value refers to the import table, counted from -1: -1 is Music, -2 Texture
        // and -3 Sound.
        int classRef;
        int name;
        std::size_t offset;
        std::size_t size;
        // Set only for the export holding moduleFile, as the offset option applies to that one and
        // not to the further music.
        bool music;
    };
    std::vector<Exp> exports;
    for (int i = 0; i < extras; ++i) {
        std::size_t at = b.size();
        // The "None" name ends the property list. The 32 bytes after it are filler that differs
        // from one extra to the next.
        PutCompact(b, kNone); // no properties
        for (int k = 0; k < 32; ++k) {
            Put8(b, static_cast<unsigned>(k * 7 + i));
        }
        exports.push_back({-2, kFormat + 1 + i, at, b.size() - at, false});
    }
    // An object laid out as the engine's music is, holding bytes under a format name.
    auto putObject = [&](const std::vector<std::uint8_t>& bytes, int formatName) {
        // Older versions put more in front of the properties: 24 bytes below version 40, 16 bytes
        // from 40 to 59 and none from 60 on.
        if (version < 40) {
            PutText(b, "", 8);
        }
        if (version < 60) {
            PutText(b, "", 16);
        }
        PutCompact(b, kNone);
        std::size_t endAt = 0;
        // Tested from the newest layout down, so each branch needs only its lower bound.
        // Reordering the branches would pick the wrong layout.
        if (version >= 120) {
            PutCompact(b, formatName);
            PutText(b, "", 8);
        } else if (version >= 100) {
            Put32(b, 0);
            PutCompact(b, formatName);
            Put32(b, 0);
        } else if (version >= 62) {
            PutCompact(b, formatName);
            // Versions 62 to 99 store the absolute offset just past the object's data, which is
            // patched in after the bytes are written. 0 works as "no such field", since the
            // package header always comes first.
            endAt = b.size();
            Put32(b, 0);
        } else {
            PutCompact(b, formatName);
        }
        PutCompact(b, static_cast<std::int64_t>(bytes.size()));
        b.insert(b.end(), bytes.begin(), bytes.end());
        if (endAt != 0) {
            Set32(b, endAt, static_cast<std::uint32_t>(b.size()));
        }
    };
    if (decoy) {
        std::size_t at = b.size();
        // Has the same layout, object name and format name as the main music; the class in the
        // export entry and the bytes are what differ.
        putObject(options.decoyBefore, kFormat);
        exports.push_back({-3, kObject, at, b.size() - at, false});
    }
    if (options.includeMusic) {
        std::size_t at = b.size();
        putObject(moduleFile, kFormat);
        exports.push_back({-1, kObject, at, b.size() - at, true});
    }
    for (std::size_t i = 0; i < options.musicAfter.size(); ++i) {
        std::size_t at = b.size();
        putObject(options.musicAfter[i].bytes, afterNames[i].second);
        exports.push_back({-1, afterNames[i].first, at, b.size() - at, false});
    }
    Set32(b, exportOffsetAt, static_cast<std::uint32_t>(b.size()));
    // An estimate, because the table whose size it covers is still being written.
    std::size_t fileEndGuess = b.size() + 16 * exports.size() + 64;
    for (const Exp& e : exports) {
        PutCompact(b, e.classRef);
        PutCompact(b, 0);
        putPackageRef(b);
        PutCompact(b, e.name);
        Put32(b, 0x00070004);
        // Every object has at least its property terminator, so the size is above 0 and the entry
        // must have an offset after it.
        PutCompact(b, static_cast<std::int64_t>(e.size));
        std::size_t offset = e.offset;
        // Changes only the offset in the table. The object itself stays where it was written, and
        // its size is given unchanged.
        if (e.music && options.musicSerialOffsetPastEnd) {
            offset = fileEndGuess + 4096;
        }
        PutCompact(b, static_cast<std::int64_t>(offset));
    }
    return b;
}

namespace {

// Kind 0 is a square, 1 a rising saw and any other value a sine. Only whole periods are produced,
// so a loop over the full length continues the wave in step. A period has at least 2 frames,
// enough for both halves of a square; one of 32 frames has 16 high and 16 low.
std::vector<std::int16_t> Wave(int periodFrames, int periods, std::int16_t amp, int kind) {
    std::vector<std::int16_t> d;
    periodFrames = std::max(periodFrames, 2);
    d.reserve(static_cast<std::size_t>(periodFrames * periods));
    for (int p = 0; p < periods; ++p) {
        for (int i = 0; i < periodFrames; ++i) {
            double x = static_cast<double>(i) / periodFrames;
            double v = 0;
            if (kind == 0) {
                v = x < 0.5 ? 1.0 : -1.0;
            } else if (kind == 1) {
                v = 2.0 * x - 1.0;
            } else {
                v = std::sin(2.0 * 3.14159265358979323846 * x);
            }
            d.push_back(static_cast<std::int16_t>(std::lround(v * amp)));
        }
    }
    return d;
}

Sample FromWave(const std::string& name, std::vector<std::int16_t> data, bool loop) {
    Sample s;
    s.name = name;
    s.data = std::move(data);
    // Values stay 16 bits wide in memory. The flag makes the writers reduce them to 8 bits on
    // output.
    s.sixteenBit = false;
    if (loop) {
        s.loopStart = 0;
        // The end is exclusive, so the loop covers the whole wave. The size must come from s.data,
        // as the parameter has been moved from.
        s.loopEnd = static_cast<std::uint32_t>(s.data.size());
    }
    return s;
}

} // namespace

Sample MakeSquare(const std::string& name, int periodFrames, int periods, std::int16_t amplitude,
                  bool loop) {
    return FromWave(name, Wave(periodFrames, periods, amplitude, 0), loop);
}
Sample MakeSaw(const std::string& name, int periodFrames, int periods, std::int16_t amplitude,
               bool loop) {
    return FromWave(name, Wave(periodFrames, periods, amplitude, 1), loop);
}
Sample MakeSine(const std::string& name, int periodFrames, int periods, std::int16_t amplitude,
                bool loop) {
    return FromWave(name, Wave(periodFrames, periods, amplitude, 2), loop);
}

Sample MakeNoise(const std::string& name, int frames, std::int16_t amplitude, std::uint32_t seed) {
    Sample s;
    s.name = name;
    // The generator below would stay at 0 forever if it started there, so seed 0 gives the same
    // noise as seed 1. Equal arguments always give equal samples.
    std::uint32_t x = seed != 0 ? seed : 1;
    for (int i = 0; i < frames; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Fades out in a straight line, from full level at the first frame to 1/frames at the
        // last.
        double env = 1.0 - static_cast<double>(i) / frames;
        double v = (static_cast<double>(x & 0xFFFF) / 32768.0 - 1.0) * env;
        s.data.push_back(static_cast<std::int16_t>(std::lround(v * amplitude)));
    }
    return s;
}

Module MakeSectionFixture() {
    Module m;
    m.title = "Tunvane Sections";
    // Must be set before the first AddPattern, which sizes its cells from it.
    m.channels = 4;
    // Speed 6 and tempo 125 are the MOD defaults, so WriteMod has no reason to add effects to the
    // first row.
    m.speed = 6;
    m.tempo = 125;
    m.samples.push_back(MakeSquare("square", 32, 16, 12000, true));
    m.samples.push_back(MakeSaw("saw", 64, 8, 12000, true));
    m.samples.push_back(MakeNoise("noise", 4000, 14000, 12345));
    for (int section = 0; section < 6; ++section) {
        int p = m.AddPattern(64);
        Pattern& pat = m.patterns[p];
        // First row: a note no other section starts with (pitch and sample differ).
        Cell& first = pat.At(0, section % 4);
        // Starts an octave below C-5 and rises 3 semitones per section, so the six notes lie at
        // -12, -9, -6, -3, 0 and +3 from C-5. The instrument alternates between 1 and 2;
        // instruments count from 1, so 1 is samples[0].
        first.note = static_cast<std::uint8_t>(kNoteC5 - 12 + 3 * section);
        first.instrument = static_cast<std::uint8_t>(1 + section % 2);
        first.volume = 48 + section * 2;
        pat.At(0, (section + 1) % 4).note = static_cast<std::uint8_t>(kNoteC5 + 5 + section);
        // Always the other one of the two looped samples: 2 where the first note uses 1, and the
        // reverse.
        pat.At(0, (section + 1) % 4).instrument = static_cast<std::uint8_t>(2 - section % 2);
        // Noise falls on rows 4, 8 and 12 and a quieter square on rows 6, 10 and 14, all before
        // the break on row 15.
        for (int row = 4; row < 16; row += 4) {
            Cell& c = pat.At(row, 2);
            c.note = static_cast<std::uint8_t>(kNoteC5 + ((row / 4 + section) % 5) * 2);
            c.instrument = 3;
            Cell& d = pat.At(row + 2, 3);
            d.note = static_cast<std::uint8_t>(kNoteC5 - 5 + section + row / 4);
            d.instrument = 1;
            d.volume = 32;
        }
        // Ends each section after 16 of its 64 rows and goes on at row 0 of the next order. At
        // tempo 125 a tick lasts 20 ms, so a section takes 16 * 6 * 20 ms = 1.92 s.
        pat.At(15, 0).effect = Effect::Break;
        pat.At(15, 0).param = 0;
        m.orders.push_back(p);
    }
    return m;
}

Module MakeSustainFixture() {
    Module m;
    m.title = "Tunvane Sustain";
    m.channels = 2;
    m.speed = 6;
    m.tempo = 125;
    m.samples.push_back(MakeSine("sustain", 64, 8, 16000, true));
    m.samples.push_back(MakeSquare("other", 40, 8, 9000, true));
    int p0 = m.AddPattern(64);
    // The only note in the first pattern. Its sample loops, so it keeps sounding into the second
    // pattern until channel 0 gets a new note there.
    m.patterns[p0].At(0, 0).note = kNoteC5;
    m.patterns[p0].At(0, 0).instrument = 1;
    int p1 = m.AddPattern(64);
    // A note in channel 1 leaves the held note in channel 0 sounding, while the one set below in
    // channel 0 replaces it. Both use the second sample, so either can be told from the held sine.
    m.patterns[p1].At(kSustainOtherChannelRow, 1).note = kNoteC5 + 7;
    m.patterns[p1].At(kSustainOtherChannelRow, 1).instrument = 2;
    m.patterns[p1].At(kSustainSameChannelRow, 0).note = kNoteC5 + 12;
    m.patterns[p1].At(kSustainSameChannelRow, 0).instrument = 2;
    // The second pattern is played five times. Only its first pass begins with the held sine; in
    // later ones channel 0 still carries the note from the pass before.
    m.orders = {p0, p1, p1, p1, p1, p1};
    return m;
}

} // namespace tunvane::modwriter
