#pragma once
// Where the presentation output puts its picture: the native window, or an
// off-screen stand-in (headless output captures, tests). The output composes
// every frame into a target of its own and hands the finished picture over;
// the surface says how big it is, whether it can be seen, and switches
// exclusive full screen.

#include <cstdint>
#include <optional>

#include "platform/gpu/device.hpp"
#include "platform/window/sdl_window.hpp"

namespace kelvra2::display {

class OutputSurface {
public:
    virtual ~OutputSurface() = default;

    // The picture's size in pixels.
    virtual platform::WindowSize size() const = 0;
    virtual bool minimized() const = 0;
    virtual bool visible() const = 0;
    // The surface has the keyboard (its window is in the foreground).
    virtual bool foreground() const = 0;

    // The display the surface is on; a change means the display must be
    // asked again what it supports.
    virtual std::int32_t display() const = 0;
    // Whether the display shows an HDR colour space, and the peak luminance
    // it reports in nits (nothing when it reports none).
    virtual bool hdr_supported() const = 0;
    virtual std::optional<double> peak_nits() const = 0;

    virtual bool exclusive() const = 0;
    // Enters exclusive full screen at size (0 for the display's own), or
    // leaves it for borderless; false when the switch failed.
    virtual bool set_exclusive(bool exclusive, platform::WindowSize size) = 0;

    // Shows the finished picture (rows from the top), waiting for the
    // display's vertical blank when vsync is set.
    virtual void show(gpu::Device& device, const gpu::DrawTarget& picture, bool vsync) = 0;
};

// A surface of a fixed size that is never on a screen: the picture stays in
// the output's target, where captures read it.
class OffscreenSurface final : public OutputSurface {
public:
    explicit OffscreenSurface(platform::WindowSize size) : size_(size) {}

    void resize(platform::WindowSize size) { size_ = size; }
    void set_minimized(bool minimized) { minimized_ = minimized; }
    void set_hdr(bool supported, std::optional<double> peak_nits) {
        hdr_ = supported;
        peak_nits_ = peak_nits;
    }
    void set_display(std::int32_t display) { display_ = display; }
    void refuse_exclusive(bool refuse) { refuse_exclusive_ = refuse; }
    void set_foreground(bool foreground) { foreground_ = foreground; }
    std::uint64_t shown_count() const { return shown_; }
    std::uint32_t exclusive_attempts() const { return exclusive_attempts_; }

    platform::WindowSize size() const override { return size_; }
    bool minimized() const override { return minimized_; }
    bool visible() const override { return true; }
    bool foreground() const override { return foreground_; }
    std::int32_t display() const override { return display_; }
    bool hdr_supported() const override { return hdr_; }
    std::optional<double> peak_nits() const override { return peak_nits_; }
    bool exclusive() const override { return exclusive_; }
    bool set_exclusive(bool exclusive, platform::WindowSize) override {
        if (exclusive) ++exclusive_attempts_;
        if (exclusive && refuse_exclusive_) return false;
        exclusive_ = exclusive;
        return true;
    }
    void show(gpu::Device&, const gpu::DrawTarget&, bool) override { ++shown_; }

private:
    platform::WindowSize size_;
    bool minimized_ = false;
    bool hdr_ = false;
    std::optional<double> peak_nits_;
    std::int32_t display_ = 0;
    bool exclusive_ = false;
    bool refuse_exclusive_ = false;
    bool foreground_ = false;
    std::uint64_t shown_ = 0;
    std::uint32_t exclusive_attempts_ = 0;
};

}  // namespace kelvra2::display
