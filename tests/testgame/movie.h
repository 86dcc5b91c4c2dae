/* A movie from the disc played to its end through the movie library, each
 * picture converted into a frame of the game's; what it saw goes to the
 * console. */
#ifndef TESTGAME_MOVIE_H
#define TESTGAME_MOVIE_H

void play_movie(void);

#endif
