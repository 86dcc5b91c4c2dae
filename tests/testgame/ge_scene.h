/* The test game's GE scene (ge_scene.c). */
#ifndef TESTGAME_GE_SCENE_H
#define TESTGAME_GE_SCENE_H

/* Builds one display list, queues it stalled, releases it, waits for it and
 * prints what the GE answered. */
void run_ge_scene(void);

#endif
