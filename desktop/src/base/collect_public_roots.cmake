# Writes the PEM bundle OUTPUT from the certificate files (*.crt) of the folder DIR, in name order: the public
# root certificate authorities that the ca-certificates package ships in its Mozilla folder.
#   cmake -DDIR=<folder> -DOUTPUT=<bundle.pem> -P collect_public_roots.cmake
file(GLOB certificates LIST_DIRECTORIES false "${DIR}/*.crt")
list(SORT certificates)
list(LENGTH certificates count)
if(count EQUAL 0)
    message(FATAL_ERROR "no certificate files (*.crt) in ${DIR} (package ca-certificates)")
endif()
set(bundle "")
foreach(certificate IN LISTS certificates)
    file(READ "${certificate}" pem)
    if(NOT pem MATCHES "\n$")
        string(APPEND pem "\n")
    endif()
    string(APPEND bundle "${pem}")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${bundle}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
