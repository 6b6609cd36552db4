// An OpenGL program built from GLSL files: a vertex and fragment program, or a
// compute program. Building needs a current context.
#pragma once

#include <spdlog/spdlog.h>

#include <cstdint>
#include <memory>
#include <string>

#include "Utils/solver_typedefs.h"

class Shader {
public:
    unsigned int vertex = 0;
    unsigned int fragment = 0;
    unsigned int compute = 0;
    std::shared_ptr<spdlog::logger> log;
    unsigned int ID = 0;  // program name
    bool success = false;

    // Vertex and fragment program. Parse, compile and link failures are logged
    // and thrown as "Runtime Error. Check GLFW logs"; with the EGL provider and
    // no current context: "Runtime Error. Check EGL logs".
    Shader(const char* inputVertex, const char* inputFragment, std::shared_ptr<spdlog::logger>& log,
           renderProvider provider);
    // Compute program. A missing file throws "File Not Found"; compile and link
    // failures as above.
    Shader(const char* inputCompute, std::shared_ptr<spdlog::logger>& log, renderProvider provider);
    Shader(const Shader&) = delete;
    Shader& operator=(const Shader&) = delete;
    // The program stays; the back end deletes it while its context is current.
    ~Shader() = default;

    // The whole file; throws "File Not Found" when it cannot be opened.
    static std::string Parse(const std::string& input);
    // Creates and compiles one shader object; returns its info log (at most 511
    // characters) or throws it when compilation fails.
    static std::string compile(unsigned int& shader, const char* source, std::uint32_t shader_type);
    // Links the program; throws its info log when linking fails.
    static void link(unsigned int& program);

private:
    void requireContext(renderProvider provider);
};
