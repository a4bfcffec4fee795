target_sources(tolmar_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/files.cpp ${CMAKE_CURRENT_LIST_DIR}/service_folder.cpp)
