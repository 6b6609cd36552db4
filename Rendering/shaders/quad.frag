#version 430 core
// One texel of the output texture (unit 0) per pixel, unfiltered.
layout(binding = 0) uniform sampler2D frame;
out vec4 colour;

void main() {
    colour = texelFetch(frame, ivec2(gl_FragCoord.xy), 0);
}
