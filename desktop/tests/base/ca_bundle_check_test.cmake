# Tests of the build-time check of the embedded root certificates (desktop/src/base/check_ca_bundle.cmake):
# the embedded bundle is exactly the public set the ca-certificates package ships, and the check refuses
# every other certificate.
#   cmake -DCHECK=<check_ca_bundle.cmake> -DCOLLECT=<collect_public_roots.cmake> -DBUNDLE=<embedded bundle>
#         -DDIR=<public roots folder> -DMANIFEST=<package checksum list> -DWORK=<scratch folder> -P this file
function(fail text)
    message(SEND_ERROR "${text}")
endfunction()

# expect_check(NAME PASSES|FAILS BUNDLE DIR MANIFEST [OUTPUT_CONTAINS text]): runs the check on one case.
function(expect_check name outcome bundle dir manifest)
    cmake_parse_arguments(arg "" "OUTPUT_CONTAINS" "" ${ARGN})
    execute_process(COMMAND ${CMAKE_COMMAND} -DBUNDLE=${bundle} -DDIR=${dir} -DMANIFEST=${manifest} -P ${CHECK}
                    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err WORKING_DIRECTORY ${WORK})
    string(APPEND out "${err}")
    if(outcome STREQUAL "PASSES" AND NOT result EQUAL 0)
        fail("${name}: the check refused it:\n${out}")
    elseif(outcome STREQUAL "FAILS" AND result EQUAL 0)
        fail("${name}: the check let it pass:\n${out}")
    elseif(arg_OUTPUT_CONTAINS)
        string(REGEX REPLACE "[ \n]+" " " flat "${out}")
        string(FIND "${flat}" "${arg_OUTPUT_CONTAINS}" at)
        if(at EQUAL -1)
            fail("${name}: the check's output does not say \"${arg_OUTPUT_CONTAINS}\":\n${out}")
        endif()
    endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})

# The embedded bundle: passes, and holds as many certificates as the package ships in the folder.
expect_check("the embedded bundle" PASSES ${BUNDLE} ${DIR} ${MANIFEST})
file(READ ${BUNDLE} bundle)
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" embedded "${bundle}")
list(LENGTH embedded embedded_count)
get_filename_component(real_dir ${DIR} REALPATH)
string(REGEX REPLACE "^/" "" relative_dir "${real_dir}")
file(STRINGS ${MANIFEST} shipped REGEX "  ${relative_dir}/[^/]+\\.crt$" ENCODING UTF-8)
list(LENGTH shipped shipped_count)
if(NOT embedded_count EQUAL shipped_count)
    fail("the embedded bundle holds ${embedded_count} certificates; the package ships ${shipped_count}")
endif()

# A root certificate authority made here, as a build machine's locally added one would be.
find_program(openssl openssl REQUIRED)
execute_process(COMMAND ${openssl} req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30
                        -subj "/CN=Locally Added Test CA" -keyout ${WORK}/local.key -out ${WORK}/local.crt
                RESULT_VARIABLE made OUTPUT_QUIET ERROR_QUIET)
if(NOT made EQUAL 0)
    message(FATAL_ERROR "openssl could not make the local test authority")
endif()
file(READ ${WORK}/local.crt local)

# The public set with a locally added authority, as the machine's merged bundle holds it.
file(WRITE ${WORK}/merged.pem "${bundle}${local}")
math(EXPR local_number "${embedded_count} + 1")
expect_check("the public set and a locally added authority" FAILS ${WORK}/merged.pem ${DIR} ${MANIFEST}
             OUTPUT_CONTAINS "certificate ${local_number}: subject=CN = Locally Added Test CA")

# One public certificate changed in a single character of its body.
string(FIND "${bundle}" "-----BEGIN CERTIFICATE-----\n" first)
math(EXPR at "${first} + 28 + 100")
string(SUBSTRING "${bundle}" ${at} 1 original)
if(original STREQUAL "A")
    set(changed "B")
else()
    set(changed "A")
endif()
string(SUBSTRING "${bundle}" 0 ${at} before)
math(EXPR after_at "${at} + 1")
string(SUBSTRING "${bundle}" ${after_at} -1 after)
file(WRITE ${WORK}/changed.pem "${before}${changed}${after}")
expect_check("a public certificate with one character changed" FAILS ${WORK}/changed.pem ${DIR} ${MANIFEST}
             OUTPUT_CONTAINS "certificate 1:")

# A folder of its own with a checksum list of its own: a file the list names passes; a file added to the
# folder that the list does not name, and a listed file changed after it was installed, do not.
set(roots ${WORK}/roots)
file(MAKE_DIRECTORY ${roots})
list(GET shipped 0 first_entry)
string(REGEX REPLACE "^[0-9a-f]+  " "/" first_public "${first_entry}")
file(COPY_FILE ${first_public} ${roots}/public.crt)
file(MD5 ${roots}/public.crt public_sum)
string(REGEX REPLACE "^/" "" relative_roots "${roots}")
file(WRITE ${WORK}/md5sums "${public_sum}  ${relative_roots}/public.crt\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${roots} -DOUTPUT=${WORK}/own.pem -P ${COLLECT})
expect_check("a folder's certificate that its list names" PASSES ${WORK}/own.pem ${roots} ${WORK}/md5sums)
file(COPY_FILE ${WORK}/local.crt ${roots}/local.crt)
execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${roots} -DOUTPUT=${WORK}/own.pem -P ${COLLECT})
expect_check("a certificate file added to the folder" FAILS ${WORK}/own.pem ${roots} ${WORK}/md5sums
             OUTPUT_CONTAINS "Locally Added Test CA")
file(REMOVE ${roots}/local.crt)
file(WRITE ${WORK}/md5sums "00000000000000000000000000000000  ${relative_roots}/public.crt\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${roots} -DOUTPUT=${WORK}/own.pem -P ${COLLECT})
expect_check("a listed file that differs from the one the package shipped" FAILS ${WORK}/own.pem ${roots}
             ${WORK}/md5sums OUTPUT_CONTAINS "certificate 1:")

# No certificate at all, and no checksum list to tell public from local.
file(WRITE ${WORK}/empty.pem "")
expect_check("an empty bundle" FAILS ${WORK}/empty.pem ${DIR} ${MANIFEST} OUTPUT_CONTAINS "holds no PEM certificate")
expect_check("no checksum list" FAILS ${BUNDLE} ${DIR} ${WORK}/missing.md5sums OUTPUT_CONTAINS "is missing")

file(REMOVE_RECURSE ${WORK})
