# No-follow file access and private access lists on Win32 handles, and the service folder's security.
target_sources(tolmar_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/files.cpp ${CMAKE_CURRENT_LIST_DIR}/service_folder.cpp)
target_link_libraries(tolmar_platform PRIVATE advapi32 ntdll)
