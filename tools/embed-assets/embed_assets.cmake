# Functions that run embed-assets at build time; included by the layers that embed files (the tool's target
# may be defined after them: CMake resolves the target name when it generates the build).
include_guard(GLOBAL)

# tolmar_embed_page(OUTPUT FUNCTION DIST [DEPENDS targets...]): generates OUTPUT (a .cpp defining
# `const shell::EmbeddedAssetTable& tolmar::FUNCTION()`) from every file under DIST, and the target
# <OUTPUT name>_generate that stands for it. The tool names every file and folder it read in a depfile, so the
# step runs again only when one of them (or the tool) changes; DEPENDS targets (the page build) run first.
function(tolmar_embed_page output function dist)
    cmake_parse_arguments(EMBED "" "" "DEPENDS" ${ARGN})
    get_filename_component(name ${output} NAME_WE)
    get_filename_component(folder ${output} DIRECTORY)
    set(depfile ${folder}/${name}.d)
    add_custom_command(OUTPUT ${output}
        COMMAND embed-assets page ${output} ${function} ${dist} ${depfile}
        DEPENDS embed-assets ${EMBED_DEPENDS}
        DEPFILE ${depfile}
        COMMENT "Embedding ${dist}"
        VERBATIM)
    add_custom_target(${name}_generate DEPENDS ${output})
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
