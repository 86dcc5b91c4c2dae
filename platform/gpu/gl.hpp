#pragma once
// The OpenGL 4.5 core declarations, for the sources of this layer only: no
// other module includes GL.

#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include <GL/glcorearb.h>
