/* The test game's frames (scene_frames.c). */
#ifndef TESTGAME_SCENE_FRAMES_H
#define TESTGAME_SCENE_FRAMES_H

/* Shows the GE scene's frame buffer frame after frame, with a marker the GE
 * draws along its bottom rows, until the host ends the run. */
void show_scene_frames(void);

#endif
