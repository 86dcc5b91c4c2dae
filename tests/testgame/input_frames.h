/* A frame loop that reads the controller and latches frame buffers, printing
 * each change of the input it reads. */
#ifndef TESTGAME_INPUT_FRAMES_H
#define TESTGAME_INPUT_FRAMES_H

void run_input_frames(void);

#endif
