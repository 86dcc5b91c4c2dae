/* The test game's GE scene (ge_scene.c). */
#ifndef TESTGAME_GE_SCENE_H
#define TESTGAME_GE_SCENE_H

/* Builds one display list, queues it stalled, releases it, waits for it and
 * prints what the GE answered. */
void run_ge_scene(void);

/* A vertex of through-mode sprites: colour and screen position. */
struct through_vertex {
    unsigned color;
    float x, y, z;
};

/* Draws sprites (two vertices each) into the 8888 frame buffer at
 * `framebuffer` (stride 512) with one small display list, and waits for it. */
void draw_through_sprites(unsigned framebuffer, const struct through_vertex* vertices, unsigned vertex_count);

#endif
