/* Text drawn through the font library and a sound effect mixed through the
 * SAS mixer, each into a buffer of the game's that it dumps on the console. */
#ifndef TESTGAME_FONT_SAS_H
#define TESTGAME_FONT_SAS_H

void draw_text_and_mix_sound(void);

#endif
