/* The frames a live-input file drives (live_frames.c). */
#ifndef TESTGAME_LIVE_FRAMES_H
#define TESTGAME_LIVE_FRAMES_H

/* Draws, shows and reads the controller frame after frame until the host
 * ends the run. */
void run_live_frames(void);

#endif
