// The window's per-frame work: present, pacing, captures and statistics.

#include <chrono>
#include <thread>

#include "display/window/native_window.hpp"

namespace kelvra2::display {

// Carries one guest frame from arrival to the window. present drains the window's events, gives
// the controller its input, converts the frame, waits for its host time and lets the schedule
// choose whether present_output runs; with the settings overlay open it stays in a redraw loop
// while guest time stands still. The memory pointer, guest time and last frame buffer are kept in
// the object, so the redraws can reuse them without a new frame. The counters raised on the way
// feed statistics and the messages about captures never written.
void NativeWindow::pace(std::uint64_t guest_us) {
    if (pacing_) pacer_.pace(guest_us);
}

bool NativeWindow::present(quennivar::GuestMemory& memory, const Display::Framebuffer& framebuffer,
                           std::uint64_t guest_us, ctrl::Controller& controller) {
    // Only the address is kept, for present_output's scaled view and change_render_scale's flush,
    // which may run after this call returns.
    memory_ = &memory;
    guest_us_ = guest_us;
    pump_events();
    if (closed_) return false;
    timing_.note_call(guest_us, clock_.now_ns());

    // The controller gets this frame's input even when there is nothing to
    // show.
    bool overlay_open = output_ && output_->settings_open();
    // gather_input takes overlay_open by reference: a gamepad chord can change it here, and the
    // branches below act on the new value.
    controller.push_input(gather_input(overlay_open), guest_us);

    if (!showable(memory, framebuffer)) return true;
    last_framebuffer_ = framebuffer;
    convert_frame(memory);
    // Raised before the captures look at it, so the first converted frame is number 1.
    ++frames_converted_;
    take_frame_captures();
    sync_render_view();
    // Leaves decide_and_present the lateness of this frame's wait alone; with pacing off, pace
    // adds none.
    pacer_.clear_last_late();
    pace(guest_us);

    if (output_) {
        if (frames_converted_ == switches_.capture_frame && switches_.capture_output_bmp) {
            output_->request_output_capture(*switches_.capture_output_bmp);
        }
        // An open overlay is drawn at once, without asking the schedule, which could skip the
        // frame.
        if (overlay_open) {
            present_output(true);
        } else {
            decide_and_present();
        }
        hold_while_overlay_open(controller);
        if (overlay_open) reset_input_after_interruption(true);
    }
    timing_.note_return(clock_.now_ns());
    return !closed_;
}

void NativeWindow::convert_frame(const quennivar::GuestMemory& memory) {
    const std::uint64_t start = switches_.profile ? clock_.now_ns() : 0;
    frame_.convert(memory, last_framebuffer_);
    if (switches_.profile) conversion_ns_ += clock_.now_ns() - start;
}

void NativeWindow::refresh_last_frame(const quennivar::GuestMemory& memory) {
    if (last_framebuffer_.address != 0) frame_.convert(memory, last_framebuffer_);
}

void NativeWindow::write_capture(const std::filesystem::path& path) { frame_.write_capture(path); }

void NativeWindow::take_frame_captures() {
    if (!switches_.capture_bmp) return;
    const bool chosen = frames_converted_ == switches_.capture_frame;
    // With capture_every at 30, frames 30, 60 and 90 match; the test for 0 comes first because a
    // remainder by zero is undefined.
    const bool periodic = switches_.capture_every != 0 && frames_converted_ % switches_.capture_every == 0;
    if (!chosen && !periodic) return;
    frame_.write_capture(*switches_.capture_bmp);
    ++frame_captures_written_;
}

void NativeWindow::decide_and_present() {
    const FrameSchedule::Decision decision = schedule_.decide(
        guest_us_, settings_.fps_cap, pacing_, pacer_.last_late_us(), timing_.counters().frame_period_us);
    // A frame held back keeps an output capture asked for it pending: the
    // next presented frame writes it.
    if (decision == FrameSchedule::Decision::present) present_output(true);
}

void NativeWindow::hold_while_overlay_open(ctrl::Controller& controller) {
    // The game does not run while the overlay is open: guest time stands
    // still, and the controller sees nothing pressed.
    while (!closed_ && output_->settings_open()) {
        // Taken before the polling and drawing, so their time counts towards the period instead of
        // adding to it.
        const std::uint64_t start = clock_.now_ns();
        pump_events();
        if (closed_) break;
        if (gamepads_) {
            gamepads_->poll(false);
            if (gamepads_->toggle_pressed(foreground())) output_->toggle_settings(settings_);
        }
        controller.push_input(ctrl::ControllerState{}, guest_us_);
        present_output(false);
        clock_.sleep_until(start + kPausePeriodNs);
    }
}

void NativeWindow::present_output(bool new_frame) {
    std::shared_ptr<const gpu::Texture> view;
    if (renderer_ != nullptr && memory_ != nullptr) {
        view = renderer_->scaled_view_for(*memory_, last_framebuffer_.address, last_framebuffer_.stride,
                                          last_framebuffer_.format);
    }
    std::uint64_t start = 0;
    // Redraws from the overlay or a dialog are neither timed nor recorded, so they do not enter
    // the schedule's figures.
    if (new_frame) {
        if (view) ++scaled_presentations_;
        start = clock_.now_ns();
        if (switches_.test_present_delay_ms != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(switches_.test_present_delay_ms));
        }
    }
    const bool capture_asked = output_->capture_pending();
    const OverlayResult result = output_->present(frame_.pixels(), settings_, new_frame, view.get());
    // A request pending before the call and gone after it is counted as one written capture.
    if (capture_asked && !output_->capture_pending()) ++output_captures_written_;
    if (new_frame) {
        const std::uint64_t end = clock_.now_ns();
        // Nanoseconds become microseconds, 2500000 giving 2500; the comparison keeps an end before
        // the start from wrapping round.
        schedule_.record_presentation(end > start ? (end - start) / 1000 : 0, guest_us_);
    }
    // Applying comes before saving, so a result that asks for both saves the newly applied
    // settings.
    if (result.apply) {
        apply_settings(result.settings);
        output_->set_status("Settings applied");
    }
    if (result.save) {
        // What is saved is what is in force, not edits that were never
        // applied.
        HostSettings saved = settings_;
        std::string error;
        output_->set_status(save_settings(settings_path_, saved, error) ? std::string("Settings saved") : error);
    }
}

FrameStatistics NativeWindow::statistics() const {
    return FrameStatistics{
        .profile = switches_.profile,
        .pacing = pacing_,
        .conversion_ns = conversion_ns_,
        .scaled_presentations = scaled_presentations_,
        .output_presentations = presentation_count(),
        .frames_converted = frames_converted_,
        .pacer = pacer_.counters(),
        .timing = timing_.counters(),
        .schedule = schedule_.counters(),
        .settings = settings_,
    };
}

void NativeWindow::report_missing_captures(std::ostream& out) const {
    if (switches_.capture_bmp && frame_captures_written_ == 0) {
        // Frames are counted from 1: frame 0 is never reached, however long
        // the run.
        if (switches_.capture_frame == 0) {
            out << "[capture] KELVRA2_CAPTURE_FRAME=0 never captures (frames are numbered from 1)";
        } else {
            out << "[capture] The run ended after " << frames_converted_ << " frames, before frame "
                << switches_.capture_frame;
        }
        out << ": no frame capture was written to " << switches_.capture_bmp->string() << '\n';
    }
    // Checked on its own: an output capture can be missing although its frame was converted, when
    // neither that frame nor a later one was presented.
    if (switches_.capture_output_bmp && output_captures_written_ == 0) {
        out << "[capture] The run ended after " << frames_converted_ << " frames and " << presentation_count()
            << " presentations: no output capture was written to " << switches_.capture_output_bmp->string() << '\n';
    }
}

}  // namespace kelvra2::display
