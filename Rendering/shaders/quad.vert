#version 430 core
// The screen quad's corners lie in -0.5 to 0.5: scale them to the whole viewport.
layout(location = 0) in vec3 corner;

void main() {
    gl_Position = vec4(corner.xy * 2.0, 0.0, 1.0);
}
