# Build step of an engine payload: compresses INPUT into GZIP_OUT without a
# name or time stamp (so equal inputs give equal bytes), writes the digest
# file DIGEST_OUT: EXPECTED_DIGEST when given, else the SHA-256 of INPUT when
# RELEASE is true, else nothing; and CONTENT_DIGEST_OUT: the SHA-256 of INPUT
# in every build.
#   cmake -DINPUT=... -DGZIP=... -DGZIP_OUT=... -DDIGEST_OUT=... -DCONTENT_DIGEST_OUT=...
#         -DRELEASE=ON|OFF [-DEXPECTED_DIGEST=...] -P embed_payload.cmake

foreach(var INPUT GZIP GZIP_OUT DIGEST_OUT CONTENT_DIGEST_OUT)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "embed_payload: ${var} is required")
  endif()
endforeach()

execute_process(
  COMMAND "${GZIP}" -n -c "${INPUT}"
  OUTPUT_FILE "${GZIP_OUT}.tmp"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${GZIP_OUT}.tmp")
  message(FATAL_ERROR "embed_payload: gzip ${INPUT} failed: ${rc}")
endif()
file(RENAME "${GZIP_OUT}.tmp" "${GZIP_OUT}")

file(SHA256 "${INPUT}" content_digest)
file(WRITE "${CONTENT_DIGEST_OUT}.tmp" "${content_digest}")
file(RENAME "${CONTENT_DIGEST_OUT}.tmp" "${CONTENT_DIGEST_OUT}")

if(NOT "${EXPECTED_DIGEST}" STREQUAL "")
  set(digest "${EXPECTED_DIGEST}")
elseif(RELEASE)
  set(digest "${content_digest}")
else()
  set(digest "")
endif()
file(WRITE "${DIGEST_OUT}.tmp" "${digest}")
file(RENAME "${DIGEST_OUT}.tmp" "${DIGEST_OUT}")
