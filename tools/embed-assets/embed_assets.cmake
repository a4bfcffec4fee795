# Functions that run embed-assets at build time; included by the layers that embed files (the tool's target
# may be defined after them: CMake resolves the target name when it generates the build).
include_guard(GLOBAL)

# tolmar_embed_page(OUTPUT FUNCTION DIST [DEPENDS targets...]): generates OUTPUT (a .cpp defining
# `const shell::EmbeddedAssetTable& tolmar::FUNCTION()`) from every file under DIST at every build.
function(tolmar_embed_page output function dist)
    cmake_parse_arguments(EMBED "" "" "DEPENDS" ${ARGN})
    get_filename_component(name ${output} NAME_WE)
    add_custom_target(${name}_generate
        COMMAND embed-assets page ${output} ${function} ${dist}
        BYPRODUCTS ${output}
        DEPENDS embed-assets ${EMBED_DEPENDS}
        COMMENT "Embedding ${dist}"
        VERBATIM)
endfunction()

# tolmar_embed_files(OUTPUT MODE NAME=FILE...): MODE bytes or rgba.
function(tolmar_embed_files output mode)
    set(files)
    foreach(pair ${ARGN})
        string(REGEX REPLACE "^[^=]*=" "" file ${pair})
        list(APPEND files ${file})
    endforeach()
    add_custom_command(OUTPUT ${output}
        COMMAND embed-assets ${mode} ${output} ${ARGN}
        DEPENDS embed-assets ${files}
        COMMENT "Embedding ${files}"
        VERBATIM)
endfunction()
