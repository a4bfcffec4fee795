# Runs `embed-assets page` on a small page with a depfile and checks that the depfile names the output, every
# folder (a file added or removed changes its time) and every file, with blanks escaped, and that a run with
# nothing changed leaves the generated source untouched.
#   cmake -DTOOL=<embed-assets> -DWORK=<empty folder> -P depfile_test.cmake
file(REMOVE_RECURSE "${WORK}")
set(dist "${WORK}/my page")
file(WRITE "${dist}/index.html" "<!doctype html><script type=module src=/assets/a.js></script>\n")
file(WRITE "${dist}/assets/a b.js" "export {};\n")
file(WRITE "${dist}/assets/#1.css" "body{}\n")
set(out "${WORK}/page.cpp")
set(depfile "${WORK}/page.d")

execute_process(COMMAND "${TOOL}" page "${out}" test_assets "${dist}" "${depfile}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
    message(FATAL_ERROR "embed-assets failed: ${rc}")
endif()
file(READ "${depfile}" text)
string(REPLACE " " "\\ " escaped_work "${WORK}")
foreach(expected
        "${escaped_work}/page.cpp:"
        "${escaped_work}/my\\ page \\"
        "${escaped_work}/my\\ page/assets \\"
        "${escaped_work}/my\\ page/assets/\\#1.css \\"
        "${escaped_work}/my\\ page/assets/a\\ b.js \\"
        "${escaped_work}/my\\ page/index.html\n")
    string(FIND "${text}" "${expected}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "depfile lacks '${expected}':\n${text}")
    endif()
endforeach()

# Nothing changed: the source keeps its time, so nothing that includes it is compiled again.
file(TIMESTAMP "${out}" before "%s")
execute_process(COMMAND "${CMAKE_COMMAND}" -E sleep 1.1)
execute_process(COMMAND "${TOOL}" page "${out}" test_assets "${dist}" "${depfile}" RESULT_VARIABLE rc)
file(TIMESTAMP "${out}" after "%s")
if(NOT rc EQUAL 0 OR NOT before STREQUAL after)
    message(FATAL_ERROR "an unchanged page rewrote the source (rc ${rc}, ${before} -> ${after})")
endif()
file(REMOVE_RECURSE "${WORK}")
