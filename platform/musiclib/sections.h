// The loop rule, written once: what a section of a music does when it is played from its
// first row, as the library plays it. A loop is the music coming back to a row (order, row)
// it has already played since the section's first row; a section that reaches the music's
// end (the end of its order list, where the player's loop flag starts the music over) ends
// there. Used by the sections' table and by export.
#ifndef TUNVANE_MUSICLIB_SECTIONS_H
#define TUNVANE_MUSICLIB_SECTIONS_H

#include <cstddef>
#include <cstdint>

namespace tunvane::musiclib {

// The longest a section is followed before it is taken to end there: a music that never
// comes back within it (a hostile file, or one that slows to a crawl) cannot hold the
// analysis longer than timing this much music takes.
inline constexpr std::uint64_t kMaxSectionSeconds = 3600;

struct SectionPlan {
    bool loops = false;
    // Frames from the section's first row until the return (or until the music ends).
    std::uint64_t firstPass = 0;
    // Frames from the section's first row until the row it returns to was first played.
    std::uint64_t loopStart = 0;
    int loopOrder = -1; // where it returns; -1 when it ends
    int loopRow = -1;
    int next = -1; // the order played after the section's own; -1 when the music ends first
    std::uint64_t LoopLength() const { return loops ? firstPass - loopStart : 0; }
};

// Follows the section at `order` on a fresh instance made from the bytes (timed only, never
// heard), at `rate` as the library renders. The bytes have loaded as music already (Engine::
// Create). Returns a BASS error code: BASS_ERROR_POSITION for an order the music does not
// have as a section (none, or a "+++" or "---" marker: what a section jump refuses).
int PlanSection(const std::uint8_t* data, std::size_t size, int order, int rate,
                SectionPlan* plan) noexcept;

} // namespace tunvane::musiclib

#endif
