// The export formats: one row each, read by the export job (how to write and tag it), by the
// library's entries (what a caller may ask) and, through BASSMODX_GetExportFormat, by the
// program's command line, menu and messages. A new format is a row here, and a tag writer in
// exportjob.cpp only if none of the existing ones fits.
#ifndef TUNVANE_MUSICLIB_EXPORTFORMATS_H
#define TUNVANE_MUSICLIB_EXPORTFORMATS_H

#include <cstddef>
#include <cstdint>

#include "playback/bassmodx.h"

namespace tunvane::musiclib {

// How the tags libsndfile cannot write (the loop points, and the MP3's ID3v2 frames) get in.
enum class TagWriter {
    kWavSmpl,    // a smpl chunk appended after the audio
    kFlacXiph,   // Vorbis comments in FLAC's own metadata (TagLib::FLAC)
    kVorbisXiph, // Vorbis comments in the Ogg stream (TagLib::Ogg::Vorbis)
    kId3v2,      // an ID3v2 tag (TagLib::MPEG): title, album, track, comment, TXXX loop points
};

struct ExportFormat {
    const char* name;
    const char* extensions; // separated by blanks; the first is the one written
    const char* filter;
    bool lossy;
    bool stream;          // libsndfile writes it without seeking back
    std::uint32_t depths; // BASSMODX_DEPTH_*; 0 for a lossy coder
    std::uint32_t bits;   // the default: 16, 24 (0: lossy)
    int container;        // libsndfile's major format (SF_FORMAT_WAV, ...)
    int codec;            // a lossy coder's libsndfile subtype; PCM subtypes follow the bits
    TagWriter tags;
};

// Indexed by BASSMODX_FORMAT_*.
extern const ExportFormat kExportFormats[];
extern const std::size_t kExportFormatCount;

// The row of a format, or nullptr for none.
const ExportFormat* FindExportFormat(std::uint32_t format) noexcept;
// libsndfile's format for a row written in bits (0: the row's own), 0 where it has none.
int SndFormat(const ExportFormat& row, std::uint32_t bits) noexcept;
// Whether this build's libsndfile writes the row at all.
bool CanWrite(const ExportFormat& row) noexcept;
// Fills a caller's copy of a row; false past the last.
bool GetExportFormatInfo(std::uint32_t index, BASSMODX_FORMATINFO* info) noexcept;

} // namespace tunvane::musiclib

#endif
