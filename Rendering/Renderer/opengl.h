// OpenGL through the generated loader, then the device runtime's GL buffer
// interop (which needs the GL types declared first).
#pragma once

#include <glad/gl.h>

#include "platform/graphics_interop.h"
