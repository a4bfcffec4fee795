# No-follow file access and private access lists on Win32 handles.
target_sources(tolmar_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/files.cpp)
target_link_libraries(tolmar_platform PRIVATE advapi32 ntdll)
