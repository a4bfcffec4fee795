# The WebView2 engine of the Windows shell, compiled against the WebView2 SDK that scripts/webview2-sdk restores
# (TOLMAR_WEBVIEW2_SDK names the package's folder). The SDK's headers are a private include folder of the engine
# alone; its x64 WebView2Loader.dll is loaded at run time from the program's own folder, so every program that
# runs the engine gets a copy beside it (tolmar_webview2_loader_beside).
if(NOT TOLMAR_WEBVIEW2_SDK OR NOT EXISTS ${TOLMAR_WEBVIEW2_SDK}/build/native/include/WebView2.h)
    message(FATAL_ERROR "TOLMAR_WEBVIEW2_SDK must name the package folder that scripts/webview2-sdk prints")
endif()
# Global, so that programs in any folder of the build can take it.
set_property(GLOBAL PROPERTY TOLMAR_WEBVIEW2_LOADER ${TOLMAR_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)

# WebView2.h includes "EventToken.h", which MinGW ships in lower case: a one-line header of that name forwards.
set(TOLMAR_WEBVIEW2_SHIM ${CMAKE_BINARY_DIR}/webview2-shim)
file(CONFIGURE OUTPUT ${TOLMAR_WEBVIEW2_SHIM}/EventToken.h CONTENT "#include <eventtoken.h>\n")

add_library(tolmar_webview2_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/webview2_engine.cpp)
add_library(tolmar::webview2_engine ALIAS tolmar_webview2_engine)
target_include_directories(tolmar_webview2_engine PUBLIC ${PROJECT_SOURCE_DIR})
# SYSTEM: the generated header's own pragmas stay quiet; every call into it is still checked against it.
target_include_directories(tolmar_webview2_engine SYSTEM PRIVATE
    ${TOLMAR_WEBVIEW2_SDK}/build/native/include ${TOLMAR_WEBVIEW2_SHIM})
target_link_libraries(tolmar_webview2_engine PRIVATE tolmar::common ole32 shlwapi shell32 uuid)

# Copies the loader beside TARGET's output after each build.
function(tolmar_webview2_loader_beside target)
    get_property(loader GLOBAL PROPERTY TOLMAR_WEBVIEW2_LOADER)
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different ${loader} $<TARGET_FILE_DIR:${target}>
        VERBATIM)
endfunction()

if(TOLMAR_BUILD_TESTS)
    # The COM glue and the engine's own states against fakes of the SDK's interfaces, and the real loader with no
    # runtime installed.
    add_executable(shell_webview2_test ${PROJECT_SOURCE_DIR}/shell/tests/windows/webview2_engine_test.cpp
        ${PROJECT_SOURCE_DIR}/shell/tests/windows/webview2_engine_state_test.cpp)
    target_include_directories(shell_webview2_test SYSTEM PRIVATE
        ${TOLMAR_WEBVIEW2_SDK}/build/native/include ${TOLMAR_WEBVIEW2_SHIM})
    target_link_libraries(shell_webview2_test PRIVATE tolmar::webview2_engine ole32 shlwapi GTest::gtest_main)
    tolmar_webview2_loader_beside(shell_webview2_test)
    set_target_properties(shell_webview2_test PROPERTIES TOLMAR_TEST_TIMEOUT 600)
    gtest_discover_tests(shell_webview2_test)

    # A real program on the no-runtime path, with the loader beside it and without (no display needed).
    add_executable(webview2_no_runtime_probe WIN32
        ${PROJECT_SOURCE_DIR}/shell/tests/windows/webview2_no_runtime_probe.cpp)
    target_link_libraries(webview2_no_runtime_probe PRIVATE tolmar::webview2_engine)
    tolmar_webview2_loader_beside(webview2_no_runtime_probe)
    add_test(NAME webview2_no_runtime
        COMMAND ${PROJECT_SOURCE_DIR}/shell/tests/windows/webview2_no_runtime_test.sh
            $<TARGET_FILE:webview2_no_runtime_probe>)
    set_tests_properties(webview2_no_runtime PROPERTIES TIMEOUT 180)
    # The program itself on the same path; its window needs the display of the window stage.
    add_test(NAME desktop_no_webview2_runtime
        COMMAND ${PROJECT_SOURCE_DIR}/shell/tests/windows/webview2_no_runtime_test.sh
            $<TARGET_FILE:tolmarvpn-desktop>)
    set_tests_properties(desktop_no_webview2_runtime PROPERTIES TIMEOUT 180 LABELS window)
endif()
