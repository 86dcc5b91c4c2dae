#pragma once
// The process's OpenGL context when no window exists: an OpenGL 4.5 core
// context on EGL's surfaceless platform, current on the thread that created
// it until it is destroyed. It has no default frame buffer; everything is
// drawn into render targets.

#include <string>

namespace kelvra2::gpu {

class HeadlessContext {
public:
    // software asks for the software rasteriser only. Without it, a failed
    // attempt on the default device is retried once on the software one.
    // Throws quennivar::Error with the failing step and its EGL code.
    explicit HeadlessContext(bool software);
    ~HeadlessContext();
    HeadlessContext(const HeadlessContext&) = delete;
    HeadlessContext& operator=(const HeadlessContext&) = delete;

private:
    void* display_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace kelvra2::gpu
