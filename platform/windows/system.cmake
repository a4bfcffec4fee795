# System facts, and what every file of the Win32 layer shares (UTF-16 text, system error texts, handles).
target_sources(tolmar_platform PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/system.cpp
    ${CMAKE_CURRENT_LIST_DIR}/win32.cpp
)
# The calling user's id (Advapi32) and known folders (Shell32; Ole32 frees what it gives).
target_link_libraries(tolmar_platform PRIVATE advapi32 shell32 ole32)
