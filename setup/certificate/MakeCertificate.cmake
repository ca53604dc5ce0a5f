# cmake -P: the publisher certificate and its SHA-256 (over the DER form).
# In: OPENSSL, SOURCE (a PEM of the tree, or empty), PEM, SHA256, DIR.
if(SOURCE AND EXISTS "${SOURCE}")
  configure_file("${SOURCE}" "${PEM}" COPYONLY)
else()
  # A test certificate: self-signed, the key stays in the build folder.
  execute_process(
    COMMAND "${OPENSSL}" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes
            -keyout "${DIR}/kr7dvci-publisher-test.key" -out "${PEM}" -days 3650 -sha256
            -subj "/O=NORDA K+LU GmbH/CN=KR7D-VCI Test Publisher"
            -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning"
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "openssl req failed: ${err}")
  endif()
endif()
execute_process(COMMAND "${OPENSSL}" x509 -in "${PEM}" -outform DER -out "${DIR}/kr7dvci-publisher.der"
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "openssl x509 failed: ${err}")
endif()
file(SHA256 "${DIR}/kr7dvci-publisher.der" digest)
file(WRITE "${SHA256}" "${digest}\n")
