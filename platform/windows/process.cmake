# Child processes through CreateProcessW with both outputs on overlapped pipes.
target_sources(tolmar_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/process.cpp)
