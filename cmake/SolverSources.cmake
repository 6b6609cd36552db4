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
function(solver_device_target target)
  if(SOLVER_BACKEND STREQUAL "cuda")
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION ON CUDA_RESOLVE_DEVICE_SYMBOLS ON)
    if(SOLVER_CUDA_GENCODE)
      target_compile_options(${target} PRIVATE "$<$<COMPILE_LANGUAGE:CUDA>:${SOLVER_CUDA_GENCODE}>")
      target_link_options(${target} PRIVATE "$<DEVICE_LINK:${SOLVER_CUDA_GENCODE}>")
    endif()
  endif()
endfunction()
