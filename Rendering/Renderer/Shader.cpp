/*
 * Loads GLSL source files and builds OpenGL programs from them: a vertex and fragment pair, or a
 * single compute shader. Each constructor reads the files with Parse, compiles each stage with
 * compile, attaches and links with link, and deletes what it created when a step fails. Failures
 * go through fail(), which logs the step and its reason and then throws one common text, so the
 * real cause is only in the log. For the EGL provider a current EGL context is required first.
 */
#include "Rendering/Renderer/Shader.h"

#include <EGL/egl.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Rendering/Renderer/opengl.h"

namespace {

// Fixed log buffer: a longer compile or link log is cut to 511 characters plus the terminator.
constexpr int kInfoLogSize = 512;

// Logs, flushes and throws the stage's common text.
[[noreturn]] void fail(spdlog::logger& log, const char* what, const std::string& message) {
    log.error("{}: {}", what, message);
    log.flush();
    throw std::runtime_error("Runtime Error. Check GLFW logs");
}

}  // namespace

std::string Shader::Parse(const std::string& input) {
    // Binary mode reads the file byte for byte, without line-ending translation.
    std::ifstream in(input, std::ios::binary);
    if (!in) throw std::runtime_error("File Not Found");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string Shader::compile(unsigned int& shader, const char* source, std::uint32_t shader_type) {
    shader = glCreateShader(shader_type);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint status = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    char info[kInfoLogSize] = {};
    // The log is read on success too, so warnings are returned and logged as the compile status.
    glGetShaderInfoLog(shader, kInfoLogSize, nullptr, info);
    if (status != GL_TRUE) {
        // The failed shader is deleted and its handle zeroed, so the caller has nothing of it left
        // to free.
        glDeleteShader(shader);
        shader = 0;
        throw std::runtime_error(info);
    }
    return info;
}

void Shader::link(unsigned int& program) {
    glLinkProgram(program);
    GLint status = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    if (status != GL_TRUE) {
        char info[kInfoLogSize] = {};
        glGetProgramInfoLog(program, kInfoLogSize, nullptr, info);
        throw std::runtime_error(info);
    }
}

void Shader::requireContext(renderProvider provider) {
    // Only EGL is checked; other providers go straight on to GL calls.
    if (provider == EGL && eglGetCurrentContext() == EGL_NO_CONTEXT) {
        log->error("No rendering context found; shader compilation cannot proceed");
        log->flush();
        throw std::runtime_error("Runtime Error. Check EGL logs");
    }
}

Shader::Shader(const char* inputVertex, const char* inputFragment, std::shared_ptr<spdlog::logger>& log_,
               renderProvider provider)
    : log(log_) {
    requireContext(provider);
    log->info("Parsing Shaders {} and {}", inputVertex, inputFragment);
    std::string vertexSource, fragmentSource;
    try {
        vertexSource = Parse(inputVertex);
        fragmentSource = Parse(inputFragment);
    } catch (const std::exception& e) {
        fail(*log, "Parse Failed", e.what());
    }
    try {
        log->info("Shader compilation status: {}", compile(vertex, vertexSource.c_str(), GL_VERTEX_SHADER));
        log->info("Shader compilation status: {}", compile(fragment, fragmentSource.c_str(), GL_FRAGMENT_SHADER));
    } catch (const std::exception& e) {
        // compile has already deleted the shader that failed; this frees the vertex shader when
        // the fragment shader was the one that failed.
        if (vertex) glDeleteShader(vertex);
        vertex = 0;
        fail(*log, "Compilation Failed", e.what());
    }
    log->info("Parsing Shaders Succeeded");
    ID = glCreateProgram();
    glAttachShader(ID, vertex);
    glAttachShader(ID, fragment);
    log->info("Linking Shaders ...");
    try {
        link(ID);
    } catch (const std::exception& e) {
        glDeleteShader(vertex);
        glDeleteShader(fragment);
        glDeleteProgram(ID);
        vertex = fragment = ID = 0;
        fail(*log, "Linking Failed", e.what());
    }
    // The program keeps the compiled code; the shader objects go with it.
    glDeleteShader(vertex);
    glDeleteShader(fragment);
    log->info("Linking Shaders Succeeded");
}

Shader::Shader(const char* inputCompute, std::shared_ptr<spdlog::logger>& log_, renderProvider provider) {
    // Parsed before the context check and before log is set, so a missing file throws "File Not
    // Found" directly without logging.
    const std::string source = Parse(inputCompute);
    log_->info("Parsing Compute shader {}", inputCompute);
    log = log_;
    requireContext(provider);
    try {
        log->info("Shader compilation status: {}", compile(compute, source.c_str(), GL_COMPUTE_SHADER));
    } catch (const std::exception& e) {
        fail(*log, "Compilation Failed", e.what());
    }
    log->info("Parsing Shaders Succeeded");
    ID = glCreateProgram();
    glAttachShader(ID, compute);
    log->info("Linking Shaders ...");
    try {
        link(ID);
    } catch (const std::exception& e) {
        glDeleteShader(compute);
        glDeleteProgram(ID);
        compute = ID = 0;
        fail(*log, "Linking Failed", e.what());
    }
    glDeleteShader(compute);
    log->info("Linking Succeeded");
}
