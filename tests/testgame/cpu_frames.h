/* Frames the CPU draws into between two lists (cpu_frames.c). */
#ifndef TESTGAME_CPU_FRAMES_H
#define TESTGAME_CPU_FRAMES_H

/* Every frame: a list fills the screen, the CPU writes a square straight
 * into the frame buffer, a second list draws a sprite inside the square,
 * and the frame buffer is shown. Runs until the host ends the run. */
void show_cpu_frames(void);

#endif
