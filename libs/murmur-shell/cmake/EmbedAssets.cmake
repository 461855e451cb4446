# murmur_embed_assets(TARGET <lib> DIR <folder> FUNCTION <c identifier> [FALLBACK <folder>]
#                     [DEPENDS <files...>])
# Adds to <lib> a generated source that defines `murmur::shell::EmbeddedTable <function>()`
# with every file of <folder> (or of FALLBACK when <folder> has no index.html) compressed
# with Brotli. The table is made again only when an input changed: the files of a folder in
# the source tree (listed at configure time, a new or removed file re-runs the configuration),
# or, for a folder the build writes, the DEPENDS files (the outputs of the rule that writes it).
# The source is rewritten only when its text changes, so an unchanged result compiles nothing.
function(murmur_embed_assets)
  cmake_parse_arguments(E "" "TARGET;DIR;FUNCTION;FALLBACK" "DEPENDS" ${ARGN})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${E_FUNCTION}.cpp)
  set(stamp ${out}.stamp)
  set(inputs ${E_DEPENDS})
  foreach(dir ${E_DIR} ${E_FALLBACK})
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${dir}" NORMALIZE generated)
    if(NOT generated)
      file(GLOB_RECURSE files CONFIGURE_DEPENDS ${dir}/*)
      list(APPEND inputs ${files})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${stamp}
    BYPRODUCTS ${out}
    COMMAND murmur_embed_assets ${E_DIR} ${out} ${E_FUNCTION} ${E_FALLBACK}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS murmur_embed_assets ${inputs}
    COMMENT "Embedding page assets for ${E_TARGET}"
    VERBATIM)
  add_custom_target(${E_TARGET}_embed DEPENDS ${stamp})
  target_sources(${E_TARGET} PRIVATE ${out})
  add_dependencies(${E_TARGET} ${E_TARGET}_embed)
endfunction()
