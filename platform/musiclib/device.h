// The output device on SDL2's audio subsystem: float32 stereo, a small buffer, a callback.
#ifndef TUNVANE_MUSICLIB_DEVICE_H
#define TUNVANE_MUSICLIB_DEVICE_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace tunvane::musiclib {

class Device {
public:
    using Callback = void (*)(float* interleavedStereo, std::uint32_t frames);

    // Starts SDL audio (audio only, no signal handlers) and opens the output: -1 and 0 the
    // default, 1..n the listed outputs. The device starts paused. Returns a BASS error code.
    int Open(int device, std::uint32_t freq, std::uint32_t bufferFrames, Callback cb) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept { return id_ != 0; }
    void Pause(bool pause) noexcept;
    // True when the output is gone (unplugged, server gone).
    bool Lost() const noexcept;
    // Brings a lost output back, or one that could not be opened again: true when it is open
    // now. The open itself runs on a thread of its own, and this waits for it at most
    // `wait`; an open that takes longer (a server that does not answer) goes on alone, and a
    // later call takes its result. Each call after a failed open tries once more. The
    // reopened output keeps the paused state last asked for.
    bool Restore(std::chrono::milliseconds wait) noexcept;
    // Frames that wait in the output after a callback returns, before the listener hears
    // the callback's first frame: a buffer for real outputs, none for the dummy and disk
    // drivers, which take each buffer as it comes.
    std::uint32_t QueuedFrames() const noexcept;

    // Description of a device: 0 and -1 the default output; NULL when there is none.
    // Needs SDL audio started (after Open).
    const char* Description(int device) noexcept;

    Device() noexcept;
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

private:
    struct Attempt;
    // Opens the SDL stream for the settings kept from Open: sets id_ and bufferFrames_.
    bool OpenStream() noexcept;
    // Waits for the attempt in flight, if any, and closes what it opened.
    void AbandonAttempt() noexcept;
    static void SdlCallback(void* user, std::uint8_t* stream, int len);
    std::uint32_t id_ = 0;
    std::unique_ptr<Attempt> attempt_;
    bool paused_ = true;
    bool sdlStarted_ = false;
    int device_ = -1;
    std::uint32_t freq_ = 0;
    std::uint32_t bufferFrames_ = 0;
    std::uint32_t askedFrames_ = 0;
    Callback cb_ = nullptr;
    std::string openedName_;
    std::string description_;
};

} // namespace tunvane::musiclib

#endif
