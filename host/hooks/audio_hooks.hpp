#pragma once
// The audio hooks: the sink through which every block the game's audio
// channels accept reaches the host audio output, and the gain listener that
// passes the window's volume setting to it. Start-up makes both only when it
// creates the audio output; without it the channels keep an empty sink.

#include <cstdint>
#include <functional>

#include "kernel/early_kernel.hpp"
#include "media/audio/audio_channels.hpp"
#include "media/audio/native_audio.hpp"

namespace kelvra2::host {

// Holds the host until the host time that corresponds to a guest time: the
// window's pacing. Empty without a window, and nothing paces: guest time
// then runs as fast as the host allows, held back only by the audio
// output's back-pressure.
using GuestPacer = std::function<void(std::uint64_t guest_us)>;

// Queues each block on the output, then paces the host to the kernel's guest
// time. The output and the kernel must outlive the sink.
audio::Audio::Sink audio_sink(audio::NativeAudio& output, const kernel::EarlyKernel& kernel, GuestPacer pace);

// Sets the output's gain; the window calls it when it is attached and at
// every change of volume or mute. The output must outlive the listener.
std::function<void(float gain)> gain_listener(audio::NativeAudio& output);

}  // namespace kelvra2::host
