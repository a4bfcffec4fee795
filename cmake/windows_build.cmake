# What the Windows cross build uses in place of the Linux build's system packages.

# libsodium, OpenSSL, libcurl and the rest come from our own static builds (scripts/windows-deps), found by
# pkg-config in that prefix alone (see the toolchain file).
if(NOT TOLMAR_WINDOWS_DEPS OR NOT EXISTS ${TOLMAR_WINDOWS_DEPS}/lib/pkgconfig)
    message(FATAL_ERROR "TOLMAR_WINDOWS_DEPS must name the prefix that scripts/windows-deps prints")
endif()

# embed-assets runs on the build machine: TOLMAR_HOST_EMBED_ASSETS names the one scripts/build-windows built from
# cmake/host-tools.
if(NOT TOLMAR_HOST_EMBED_ASSETS OR NOT EXISTS ${TOLMAR_HOST_EMBED_ASSETS})
    message(FATAL_ERROR "TOLMAR_HOST_EMBED_ASSETS must name embed-assets built for this machine (cmake/host-tools)")
endif()
add_executable(embed-assets IMPORTED GLOBAL)
set_target_properties(embed-assets PROPERTIES IMPORTED_LOCATION ${TOLMAR_HOST_EMBED_ASSETS})

# Windows 10 API level; no min/max macros from windows.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 NOMINMAX)

# Header-only nlohmann/json and tl::expected: copies of the Debian packages' headers in a folder of their own,
# so the cross compiler never sees the rest of /usr/include.
set(TOLMAR_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(header_dir nlohmann tl)
    if(NOT IS_DIRECTORY /usr/include/${header_dir})
        message(FATAL_ERROR "/usr/include/${header_dir} not found (packages nlohmann-json3-dev, libexpected-dev)")
    endif()
    file(COPY /usr/include/${header_dir} DESTINATION ${TOLMAR_HOST_HEADERS})
endforeach()
include_directories(SYSTEM ${TOLMAR_HOST_HEADERS})
add_library(nlohmann_json INTERFACE IMPORTED)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

if(TOLMAR_BUILD_TESTS)
    enable_testing()
    # GoogleTest built from Debian's sources with this compiler; GTest::gtest and GTest::gtest_main as on Linux.
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
    set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

    # Each test program is one CTest entry, run whole under Wine: listing its cases would start Wine once per
    # case. A program's time limit is its TOLMAR_TEST_TIMEOUT property (seconds), else TOLMAR_WINDOWS_TEST_TIMEOUT.
    # The per-case TIMEOUT of the Linux build does not apply to a whole program and is left out; other
    # properties carry over.
    set(TOLMAR_WINDOWS_TEST_TIMEOUT 900 CACHE STRING "Time limit of one Windows test program under Wine, in seconds")
    function(gtest_discover_tests target)
        cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PRETTY_TYPES;NO_PRETTY_VALUES"
            "WORKING_DIRECTORY;TEST_PREFIX;TEST_SUFFIX;TEST_LIST;DISCOVERY_TIMEOUT;DISCOVERY_MODE;XML_OUTPUT_DIR"
            "EXTRA_ARGS;PROPERTIES")
        set(working_directory ${CMAKE_CURRENT_BINARY_DIR})
        if(arg_WORKING_DIRECTORY)
            set(working_directory ${arg_WORKING_DIRECTORY})
        endif()
        add_test(NAME ${target} COMMAND ${target} ${arg_EXTRA_ARGS} WORKING_DIRECTORY ${working_directory})
        # The program notes that its own code began to run, so that cmake/wine-run can tell Wine failing to
        # start it from the program failing.
        target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/platform/tests/support/windows/start_marker.cpp)
        set(properties ENVIRONMENT TOLMAR_TEST_START_MARKER=1)
        set(skip_value FALSE)
        foreach(item IN LISTS arg_PROPERTIES)
            if(skip_value)
                set(skip_value FALSE)
            elseif(item STREQUAL "TIMEOUT")
                set(skip_value TRUE)
            else()
                list(APPEND properties ${item})
            endif()
        endforeach()
        get_target_property(timeout ${target} TOLMAR_TEST_TIMEOUT)
        if(NOT timeout)
            set(timeout ${TOLMAR_WINDOWS_TEST_TIMEOUT})
        endif()
        set_tests_properties(${target} PROPERTIES TIMEOUT ${timeout} ${properties})
    endfunction()
endif()

# A build for users (without the test hooks) ships its programs stripped. Each program's debug information goes
# first to a file of its own beside it, <program>.exe.debug, which the stripped program names by a debug link (with
# the file's checksum), so a crash report of a shipped program can be read against the build it came from. Test
# builds keep their debug information inside.
find_program(TOLMAR_MINGW_OBJCOPY ${TOLMAR_MINGW_TRIPLET}-objcopy REQUIRED)
find_program(TOLMAR_MINGW_STRIP ${TOLMAR_MINGW_TRIPLET}-strip REQUIRED)
function(tolmar_split_debug_information target)
    if(TOLMAR_TEST_HOOKS)
        return()
    endif()
    set(program $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${TOLMAR_MINGW_OBJCOPY} --only-keep-debug ${program} ${program}.debug
        COMMAND ${TOLMAR_MINGW_STRIP} --strip-all ${program}
        COMMAND ${TOLMAR_MINGW_OBJCOPY} --add-gnu-debuglink=${program}.debug ${program}
        VERBATIM)
endfunction()
