# Kernel sources are .cu files. The cuda build compiles them with nvcc; the cpu
# build compiles them as C++ against the host device layer. Call this in the
# directory that defines the target using the sources.
function(solver_cu_as_cxx)
  if(NOT SOLVER_BACKEND STREQUAL "cuda")
    foreach(src IN LISTS ARGN)
      if(src MATCHES "\\.cu$")
        set_source_files_properties("${src}" PROPERTIES LANGUAGE CXX)
      endif()
    endforeach()
  endif()
endfunction()

# Device-code targets: relocatable device code in the cuda build, so that a
# __constant__ object defined once can be written from another source file.
# Device code is linked once, by the module or executable at the end of the
# link: the libraries (see solver_library) are never device-linked on their own.
function(solver_device_target target)
  if(SOLVER_BACKEND STREQUAL "cuda")
    get_target_property(_type ${target} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON)
    else()
      set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_RESOLVE_DEVICE_SYMBOLS ON)
    endif()
    if(SOLVER_CUDA_GENCODE)
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CUDA>:${SOLVER_CUDA_GENCODE}>")
      target_link_options(${target} PRIVATE "$<DEVICE_LINK:${SOLVER_CUDA_GENCODE}>")
    endif()
  endif()
endfunction()

# One static library per subsystem:
#   solver_library(<name> [DIRS <dir>...] [FILES <file>...] [EXCLUDE <regex>...])
# takes every .cpp, .cu and .h below DIRS and the files FILES (paths from the
# project root), less those matching an EXCLUDE pattern. Headers are included
# by their path from the project root ("Utils/Configuration/Config.h"), through
# include folders in the build tree that link to this library's own headers
# only: include/<name> (PUBLIC) holds its public headers, include/<name>.private
# (PRIVATE, and for its tests through the target <name>_internals) those below
# a src/ folder. A source therefore reaches its own headers and the public
# headers of the libraries it links, and an include of any other header of the
# system does not build. Libraries with .cu sources are device-code targets.
function(solver_library name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "DIRS;FILES;EXCLUDE")
  set(_all ${arg_FILES})
  foreach(dir IN LISTS arg_DIRS)
    file(GLOB_RECURSE _found CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}" "${PROJECT_SOURCE_DIR}/${dir}/*.h"
         "${PROJECT_SOURCE_DIR}/${dir}/*.cpp" "${PROJECT_SOURCE_DIR}/${dir}/*.cu")
    list(APPEND _all ${_found})
  endforeach()
  foreach(pattern IN LISTS arg_EXCLUDE)
    list(FILTER _all EXCLUDE REGEX "${pattern}")
  endforeach()

  set(_sources)
  set(_public)
  set(_private)
  set(_device OFF)
  foreach(f IN LISTS _all)
    if(f MATCHES "\\.(cpp|cu)$")
      list(APPEND _sources "${PROJECT_SOURCE_DIR}/${f}")
      if(f MATCHES "\\.cu$")
        set(_device ON)
      endif()
    elseif(f MATCHES "(^|/)src/")
      list(APPEND _private "${f}")
    else()
      list(APPEND _public "${f}")
    endif()
  endforeach()

  set(_include "${PROJECT_BINARY_DIR}/include/${name}")
  set(_private_include "${PROJECT_BINARY_DIR}/include/${name}.private")
  _solver_link_headers("${_include}" ${_public})
  _solver_link_headers("${_private_include}" ${_private})

  solver_cu_as_cxx(${_sources})
  add_library(${name} STATIC ${_sources})
  if(SOLVER_BACKEND STREQUAL "cuda")
    # A static library that links device code would otherwise be device-linked
    # itself, and its kernels registered twice in the module.
    set_target_properties(${name} PROPERTIES CUDA_RESOLVE_DEVICE_SYMBOLS OFF)
  endif()
  target_include_directories(${name} PUBLIC "${_include}")
  if(_private)
    target_include_directories(${name} PRIVATE "${_private_include}")
    add_library(${name}_internals INTERFACE)
    target_include_directories(${name}_internals INTERFACE "${_private_include}")
    target_link_libraries(${name}_internals INTERFACE ${name})
  endif()
  if(_device)
    solver_device_target(${name})
  endif()
endfunction()

# Fills `dir` with links to the given headers (paths from the project root),
# at the same paths; it holds nothing else (and is not made without headers).
function(_solver_link_headers dir)
  file(REMOVE_RECURSE "${dir}")
  foreach(header IN LISTS ARGN)
    get_filename_component(_parent "${dir}/${header}" DIRECTORY)
    file(MAKE_DIRECTORY "${_parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${header}" "${dir}/${header}" SYMBOLIC COPY_ON_ERROR)
  endforeach()
endfunction()

# The tests' and benchmarks' own support headers, included as "tests/...".
function(solver_test_support_target)
  if(TARGET solver_test_support)
    return()
  endif()
  set(_dir "${PROJECT_BINARY_DIR}/include/solver_test_support")
  file(MAKE_DIRECTORY "${_dir}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/tests" "${_dir}/tests" SYMBOLIC)
  add_library(solver_test_support INTERFACE)
  target_include_directories(solver_test_support INTERFACE "${_dir}")
endfunction()
