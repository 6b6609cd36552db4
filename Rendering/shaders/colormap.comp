#version 430 core
// Colour planes (one float per pixel, row by row) to the RGBA32F output texture.
layout(local_size_x = 16, local_size_y = 16, local_size_z = 1) in;

layout(std430, binding = 2) readonly buffer RedPlane { float red[]; };
layout(std430, binding = 3) readonly buffer GreenPlane { float green[]; };
layout(std430, binding = 4) readonly buffer BluePlane { float blue[]; };
layout(rgba32f, binding = 0) writeonly uniform image2D frame;

uniform int stride;  // floats per row of a plane
uniform int dimX;    // screen width
uniform int dimY;    // screen height

void main() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    // The dispatch covers the screen with up to one extra tile per axis.
    if (p.x >= dimX || p.y >= dimY) return;
    int i = p.y * stride + p.x;
    imageStore(frame, p, vec4(red[i], green[i], blue[i], 1.0));
}
