# System facts, and what every file of the Win32 layer shares (UTF-16 text, system error texts, handles).
target_sources(tolmar_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32.cpp
)
