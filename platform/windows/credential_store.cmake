# The credential store on Windows: the user's generic credentials (Advapi32). Secrets are zeroed with
# SecureZeroMemory here, so the Windows platform layer needs no libsodium.
target_sources(tolmar_platform PRIVATE ${CMAKE_CURRENT_LIST_DIR}/credential_store.cpp)
target_link_libraries(tolmar_platform PRIVATE advapi32)
