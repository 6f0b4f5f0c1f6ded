// The library's own reader of Unreal packages (UMX): the header of every package version the
// engine's games wrote, the name, import and export tables, each export's class, and each Music
// object's format name and bytes. Every count and offset is checked against the bytes given; a
// package that does not hold together is refused, never read past its end.
#ifndef TUNVANE_MUSICLIB_PACKAGE_H
#define TUNVANE_MUSICLIB_PACKAGE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tunvane::musiclib {

class MusicFile;

// What a Music object's bytes are, judged by their content (the format name is only a hint:
// packages naming Ogg music "event" exist).
enum class MusicKind {
    Module,    // a tracker module libopenmpt reads
    Ogg,       // Ogg pages (Vorbis)
    Mpeg,      // MPEG audio (MP2, MP3), with or without an ID3 tag
    Wav,       // RIFF WAVE
    Unplayable // properties this reader does not read, or bytes that are none of the above
};

struct PackageExport {
    std::string className; // the class's name as the package spells it; "" for none
    std::string name;
    std::uint64_t serialOffset = 0;
    std::uint64_t serialSize = 0;
};

struct PackageMusic {
    std::size_t exportIndex = 0;
    std::string formatName; // as the package names it: "it", "ogg", "event"
    std::size_t offset = 0; // the music's bytes, inside the package
    std::size_t size = 0;
    MusicKind kind = MusicKind::Unplayable;
};

struct Package {
    std::uint16_t version = 0;
    std::vector<std::string> names;
    std::vector<PackageExport> exports;
    std::vector<PackageMusic> music; // every Music export, in export-table order
    // Index into music of the one that plays (see ChooseMusic); -1 for none.
    int chosen = -1;
};

// True when the bytes begin with a package's signature (so they are read as a package, and
// never handed to libopenmpt as anything else).
bool IsPackage(const std::uint8_t* data, std::size_t size) noexcept;

// Reads a package and chooses its music. BASS_OK with out filled (out->chosen may be -1: a
// package with no music that plays); BASS_ERROR_FORMAT when a table, a name or an object lies
// outside the bytes or refers to nothing; BASS_ERROR_MEM.
int ReadPackage(const std::uint8_t* data, std::size_t size, Package* out) noexcept;
// The same from an open file, read a window at a time: the music's bytes are never read
// (only the start of each, to tell its kind). BASS_ERROR_FORMAT as well when the file was cut
// short meanwhile.
int ReadPackage(const MusicFile& file, Package* out) noexcept;

// One line for --sections: the package's version and every export, the music that plays
// marked as such.
std::string DescribePackage(const Package& package);

const char* MusicKindName(MusicKind kind) noexcept;

} // namespace tunvane::musiclib

#endif
