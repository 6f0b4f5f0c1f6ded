// The export formats' table and what is read from a row.
#include "exportformats.h"

#include <sndfile.h>

namespace tunvane::musiclib {

// WAV stays 16-bit by default: what every player and game engine reads. FLAC is lossless at
// 24 bits for the same size as the music's dynamics need. The lossy ones have no depth.
const ExportFormat kExportFormats[] = {
    {"WAV", "wav wave", "WAV files (*.wav)", false, false,
     BASSMODX_DEPTH_16 | BASSMODX_DEPTH_24 | BASSMODX_DEPTH_FLOAT, 16, SF_FORMAT_WAV, 0,
     TagWriter::kWavSmpl},
    {"FLAC", "flac", "FLAC files (*.flac)", false, true, BASSMODX_DEPTH_16 | BASSMODX_DEPTH_24, 24,
     SF_FORMAT_FLAC, 0, TagWriter::kFlacXiph},
    {"Ogg Vorbis", "ogg oga", "Ogg Vorbis files (*.ogg)", true, true, 0, 0, SF_FORMAT_OGG,
     SF_FORMAT_VORBIS, TagWriter::kVorbisXiph},
    {"MP3", "mp3", "MP3 files (*.mp3)", true, true, 0, 0, SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III,
     TagWriter::kId3v2},
};
const std::size_t kExportFormatCount = sizeof kExportFormats / sizeof kExportFormats[0];

const ExportFormat* FindExportFormat(std::uint32_t format) noexcept {
    return format < kExportFormatCount ? &kExportFormats[format] : nullptr;
}

int SndFormat(const ExportFormat& row, std::uint32_t bits) noexcept {
    if (row.lossy) {
        return bits == 0 ? row.container | row.codec : 0;
    }
    switch (bits == 0 ? row.bits : bits) {
    case 16:
        return (row.depths & BASSMODX_DEPTH_16) != 0 ? row.container | SF_FORMAT_PCM_16 : 0;
    case 24:
        return (row.depths & BASSMODX_DEPTH_24) != 0 ? row.container | SF_FORMAT_PCM_24 : 0;
    case BASSMODX_BITS_FLOAT:
        return (row.depths & BASSMODX_DEPTH_FLOAT) != 0 ? row.container | SF_FORMAT_FLOAT : 0;
    default:
        return 0;
    }
}

bool CanWrite(const ExportFormat& row) noexcept {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SndFormat(row, 0);
    return info.format != 0 && sf_format_check(&info) != 0;
}

bool GetExportFormatInfo(std::uint32_t index, BASSMODX_FORMATINFO* info) noexcept {
    const ExportFormat* row = FindExportFormat(index);
    if (row == nullptr || info == nullptr) {
        return false;
    }
    info->name = row->name;
    info->extensions = row->extensions;
    info->filter = row->filter;
    info->lossy = row->lossy ? TRUE : FALSE;
    info->stream = row->stream ? TRUE : FALSE;
    info->depths = row->depths;
    info->bits = row->bits;
    info->available = CanWrite(*row) ? TRUE : FALSE;
    return true;
}

} // namespace tunvane::musiclib
