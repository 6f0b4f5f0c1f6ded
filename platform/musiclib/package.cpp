// The Unreal package reader. One cursor over the bytes, checked at every read: a count is only
// as good as the bytes behind it, so tables grow as entries are read (never reserved from the
// header's counts) and each entry takes at least a byte, which bounds time and memory by the
// package's size.
#include "package.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <libopenmpt/libopenmpt.hpp>

#include "filereader.h"
#include "playback/bassmod.h"

namespace tunvane::musiclib {
namespace {

constexpr std::uint8_t kSignature[4] = {0xC1, 0x83, 0x2A, 0x9E};
constexpr std::size_t kHeaderBytes = 36;
constexpr std::size_t kMaxListed = 16; // exports named in the description
// Versions below this are the engine's pre-release layouts: no game shipped them, and
// libopenmpt plays none of them.
constexpr std::uint16_t kFirstVersion = 60;

struct Bad {}; // thrown inside this file only: a read out of range or a reference to nothing

// The package's bytes: in memory, or read from the open file a window at a time (a big
// package's tables are read without its music in memory).
class Source {
public:
    Source(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit Source(const MusicFile& file) : file_(&file), size_(file.Size()) {}
    std::size_t Size() const { return size_; }
    bool InMemory() const { return data_ != nullptr; }
    // n bytes at pos, valid until the next call; pos + n within the size.
    const std::uint8_t* Get(std::size_t pos, std::size_t n) {
        if (n > size_ || pos > size_ - n) {
            throw Bad{};
        }
        if (data_ != nullptr) {
            return data_ + pos;
        }
        if (pos < windowAt_ || pos + n > windowAt_ + window_.size()) {
            // A window of its own size at most (never the whole file): the file may be cut
            // short meanwhile, which only ends what can be read.
            const std::size_t want = std::min(size_ - pos, std::max(n, kWindowBytes));
            window_.resize(want);
            const std::size_t got = file_->Read(pos, window_.data(), want);
            window_.resize(got);
            windowAt_ = pos;
            if (got < n) {
                throw Bad{};
            }
        }
        return window_.data() + (pos - windowAt_);
    }

private:
    static constexpr std::size_t kWindowBytes = 64 * 1024;
    const std::uint8_t* data_ = nullptr;
    const MusicFile* file_ = nullptr;
    std::size_t size_ = 0;
    std::vector<std::uint8_t> window_;
    std::size_t windowAt_ = 0;
};

class Cursor {
public:
    Cursor(Source& source, std::size_t begin, std::size_t end)
        : source_(source), pos_(begin), end_(end) {}
    std::size_t Pos() const { return pos_; }
    std::size_t Left() const { return end_ - pos_; }
    void Skip(std::size_t n) {
        if (n > Left()) {
            throw Bad{};
        }
        pos_ += n;
    }
    std::uint8_t U8() {
        if (pos_ >= end_) {
            throw Bad{};
        }
        return *source_.Get(pos_++, 1);
    }
    std::uint32_t U32() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= static_cast<std::uint32_t>(U8()) << (8 * i);
        }
        return v;
    }
    // The compact index: sign and 6 bits, then 7 bits a byte, 5 bytes at most.
    std::int32_t Compact() {
        std::uint8_t b = U8();
        const bool negative = (b & 0x80) != 0;
        std::int64_t v = b & 0x3F;
        int shift = 6;
        bool more = (b & 0x40) != 0;
        for (int i = 1; more && i < 5; ++i) {
            b = U8();
            v |= static_cast<std::int64_t>(b & 0x7F) << shift;
            shift += 7;
            more = (b & 0x80) != 0;
        }
        if (v > INT32_MAX) {
            throw Bad{};
        }
        return static_cast<std::int32_t>(negative ? -v : v);
    }
    // A NUL-terminated string, the NUL consumed.
    std::string Text() {
        std::string s;
        for (std::uint8_t c = U8(); c != 0; c = U8()) {
            s.push_back(static_cast<char>(c));
        }
        return s;
    }

private:
    Source& source_;
    std::size_t pos_;
    std::size_t end_;
};

bool SameName(const std::string& a, const char* b) {
    std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// p holds the first n bytes of the music's total.
MusicKind Sniff(const std::uint8_t* p, std::size_t n, std::size_t total) noexcept {
    if (n >= 4 && std::memcmp(p, "OggS", 4) == 0) {
        return MusicKind::Ogg;
    }
    if (n >= 12 && std::memcmp(p, "RIFF", 4) == 0 && std::memcmp(p + 8, "WAVE", 4) == 0) {
        return MusicKind::Wav;
    }
    if (n >= 3 && std::memcmp(p, "ID3", 3) == 0) {
        return MusicKind::Mpeg;
    }
    try {
        if (openmpt::probe_file_header(openmpt::probe_file_header_flags_modules2, p, n, total) ==
            openmpt::probe_file_header_result_success) {
            return MusicKind::Module;
        }
    } catch (...) {
    }
    // An MPEG audio frame header: 11 bits of sync, a version and a layer that are not reserved,
    // a bitrate index that is neither free nor bad, a sample rate that is not reserved.
    if (n >= 4 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0 && (p[1] & 0x18) != 0x08 &&
        (p[1] & 0x06) != 0 && (p[2] & 0xF0) != 0xF0 && (p[2] & 0xF0) != 0 &&
        (p[2] & 0x0C) != 0x0C) {
        return MusicKind::Mpeg;
    }
    return MusicKind::Unplayable;
}

struct Import {
    std::int32_t objectName;
};

class Reader {
public:
    Reader(Source& source, Package* out) : source_(source), size_(source.Size()), out_(*out) {}

    void Read() {
        if (size_ < kHeaderBytes) {
            throw Bad{};
        }
        const std::uint8_t* head = source_.Get(0, kHeaderBytes);
        if (!IsPackage(head, size_)) {
            throw Bad{};
        }
        out_.version = static_cast<std::uint16_t>(head[4] | (head[5] << 8));
        if (out_.version < kFirstVersion) {
            throw Bad{};
        }
        const std::uint32_t nameCount = Le32(head + 12), nameOffset = Le32(head + 16);
        const std::uint32_t exportCount = Le32(head + 20), exportOffset = Le32(head + 24);
        const std::uint32_t importCount = Le32(head + 28), importOffset = Le32(head + 32);
        if (nameCount == 0 || exportCount == 0 || importCount == 0 || nameOffset >= size_ ||
            exportOffset >= size_ || importOffset >= size_) {
            throw Bad{};
        }
        ReadNames(nameOffset, nameCount);
        ReadImports(importOffset, importCount);
        ReadExports(exportOffset, exportCount);
        for (std::size_t i = 0; i < out_.exports.size(); ++i) {
            if (SameName(out_.exports[i].className, "Music")) {
                ReadMusic(i);
            }
        }
        // The first Music export in export-table order that holds any music bytes: it plays
        // when it is a module or a recording, and nothing does otherwise. That is the rule of
        // libopenmpt's own package reader (it passes over empty music and music with
        // properties, and gives up at the first music it cannot read), which is then handed
        // the package of a module: the two agree on what plays.
        for (std::size_t i = 0; i < out_.music.size(); ++i) {
            if (out_.music[i].size == 0) {
                continue;
            }
            if (out_.music[i].kind != MusicKind::Unplayable) {
                out_.chosen = static_cast<int>(i);
            }
            break;
        }
    }

private:
    std::int32_t PackageRef(Cursor& c) const { return static_cast<std::int32_t>(c.U32()); }

    std::int32_t NameIndex(Cursor& c) const {
        std::int32_t i = c.Compact();
        if (i < 0 || static_cast<std::size_t>(i) >= out_.names.size()) {
            throw Bad{};
        }
        return i;
    }

    std::int32_t ObjectRef(std::int32_t r, std::uint32_t exportCount) const {
        if (r < 0 &&
            static_cast<std::size_t>(-static_cast<std::int64_t>(r) - 1) >= imports_.size()) {
            throw Bad{};
        }
        if (r > 0 && static_cast<std::uint32_t>(r) > exportCount) {
            throw Bad{};
        }
        return r;
    }

    void ReadNames(std::uint32_t offset, std::uint32_t count) {
        Cursor c(source_, offset, size_);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (out_.version >= 64) {
                // The length counts the NUL; the NUL ends the name, as the engine reads it.
                if (c.Compact() <= 0) {
                    throw Bad{};
                }
            }
            out_.names.push_back(c.Text());
            c.Skip(4); // flags
        }
    }

    void ReadImports(std::uint32_t offset, std::uint32_t count) {
        Cursor c(source_, offset, size_);
        for (std::uint32_t i = 0; i < count; ++i) {
            NameIndex(c); // class package
            NameIndex(c); // class name
            PackageRef(c);
            imports_.push_back({NameIndex(c)});
        }
    }

    void ReadExports(std::uint32_t offset, std::uint32_t count) {
        Cursor c(source_, offset, size_);
        std::vector<std::int32_t> classes;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::int32_t cls = ObjectRef(c.Compact(), count);
            ObjectRef(c.Compact(), count); // super
            ObjectRef(PackageRef(c), count);
            PackageExport e;
            e.name = out_.names[static_cast<std::size_t>(NameIndex(c))];
            c.Skip(4); // object flags
            std::int32_t serialSize = c.Compact();
            if (serialSize < 0) {
                throw Bad{};
            }
            if (serialSize > 0) {
                std::int32_t serialOffset = c.Compact();
                if (serialOffset < 0 || static_cast<std::uint64_t>(serialOffset) +
                                                static_cast<std::uint64_t>(serialSize) >
                                            size_) {
                    throw Bad{}; // cut short, or pointing past the end
                }
                e.serialOffset = static_cast<std::uint64_t>(serialOffset);
                e.serialSize = static_cast<std::uint64_t>(serialSize);
            }
            out_.exports.push_back(std::move(e));
            classes.push_back(cls);
        }
        for (std::size_t i = 0; i < classes.size(); ++i) {
            const std::int32_t r = classes[i];
            if (r < 0) {
                const Import& im =
                    imports_[static_cast<std::size_t>(-static_cast<std::int64_t>(r) - 1)];
                out_.exports[i].className = out_.names[static_cast<std::size_t>(im.objectName)];
            } else if (r > 0) {
                out_.exports[i].className = out_.exports[static_cast<std::size_t>(r - 1)].name;
            }
        }
    }

    // The Music object: its properties (only "none" is read), the format name, the music's
    // size, the music.
    void ReadMusic(std::size_t index) {
        const PackageExport& e = out_.exports[index];
        PackageMusic m;
        m.exportIndex = index;
        if (e.serialSize == 0) {
            out_.music.push_back(m);
            return;
        }
        Cursor c(source_, static_cast<std::size_t>(e.serialOffset),
                 static_cast<std::size_t>(e.serialOffset + e.serialSize));
        const std::uint16_t v = out_.version;
        if (!SameName(out_.names[static_cast<std::size_t>(NameIndex(c))], "None")) {
            out_.music.push_back(m); // properties: none of the engine's music has them
            return;
        }
        std::int32_t format = 0;
        if (v >= 120) {
            format = NameIndex(c);
            c.Skip(8);
        } else if (v >= 100) {
            c.Skip(4);
            format = NameIndex(c);
            c.Skip(4);
        } else if (v >= 62) {
            format = NameIndex(c);
            c.Skip(4); // the file offset past the music
        } else {
            format = NameIndex(c);
        }
        m.formatName = out_.names[static_cast<std::size_t>(format)];
        std::int32_t size = c.Compact();
        if (size < 0 || static_cast<std::size_t>(size) > c.Left()) {
            throw Bad{}; // the music is cut short
        }
        m.offset = c.Pos();
        m.size = static_cast<std::size_t>(size);
        // What the probe needs of the music's start (all of it when it is in memory anyway).
        const std::size_t head =
            source_.InMemory()
                ? m.size
                : std::min(m.size, std::max<std::size_t>(
                                       openmpt::probe_file_header_get_recommended_size(), 64));
        m.kind = Sniff(source_.Get(m.offset, head), head, m.size);
        out_.music.push_back(m);
    }

    Source& source_;
    std::size_t size_;
    Package& out_;
    std::vector<Import> imports_;
};

} // namespace

bool IsPackage(const std::uint8_t* data, std::size_t size) noexcept {
    return size >= sizeof kSignature && std::memcmp(data, kSignature, sizeof kSignature) == 0;
}

namespace {

int ReadFrom(Source& source, Package* out) noexcept {
    *out = Package{};
    try {
        Reader(source, out).Read();
        return BASS_OK;
    } catch (const Bad&) {
    } catch (const std::bad_alloc&) {
        *out = Package{};
        return BASS_ERROR_MEM;
    } catch (...) {
    }
    *out = Package{};
    return BASS_ERROR_FORMAT;
}

} // namespace

int ReadPackage(const std::uint8_t* data, std::size_t size, Package* out) noexcept {
    Source source(data, size);
    return ReadFrom(source, out);
}

int ReadPackage(const MusicFile& file, Package* out) noexcept {
    Source source(file);
    return ReadFrom(source, out);
}

const char* MusicKindName(MusicKind kind) noexcept {
    switch (kind) {
    case MusicKind::Module:
        return "module";
    case MusicKind::Ogg:
        return "Ogg";
    case MusicKind::Mpeg:
        return "MPEG audio";
    case MusicKind::Wav:
        return "WAV";
    case MusicKind::Unplayable:
        break;
    }
    return "not playable";
}

std::string DescribePackage(const Package& p) {
    std::string s = "UMX version " + std::to_string(p.version) + ", " +
                    std::to_string(p.exports.size()) +
                    (p.exports.size() == 1 ? " export: " : " exports: ");
    for (std::size_t i = 0; i < p.exports.size() && i < kMaxListed; ++i) {
        const PackageExport& e = p.exports[i];
        if (i > 0) {
            s += "; ";
        }
        s += (e.className.empty() ? std::string("class") : e.className) + " \"" + e.name + "\"";
        for (std::size_t m = 0; m < p.music.size(); ++m) {
            const PackageMusic& mu = p.music[m];
            if (mu.exportIndex != i) {
                continue;
            }
            s += " (";
            if (!mu.formatName.empty()) {
                s += mu.formatName + ", ";
            }
            s += std::string(MusicKindName(mu.kind)) + ", " + std::to_string(mu.size) + " bytes";
            s += static_cast<int>(m) == p.chosen ? ", plays)" : ")";
        }
    }
    if (p.exports.size() > kMaxListed) {
        s += "; and " + std::to_string(p.exports.size() - kMaxListed) + " more";
    }
    return s;
}

} // namespace tunvane::musiclib
