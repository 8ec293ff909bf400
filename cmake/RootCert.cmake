# The root certificate that verifies application bundles and deployment
# files is a setting of the build.
#
#   -DZORURUD_ROOT_CERT=<pem>   the platform's root certificate (PEM)
#   -DZORURUD_ROOT_KEY=<pem>    optional: its private key, only for tests and
#                               local signing; never needed by the program
#
# Without ZORURUD_ROOT_CERT, configuring makes a development root in the
# build folder (root-cert/dev-root.pem and its key dev-root.key, made once
# with the openssl command). The key stays in the build folder.
#
# Targets:
#   zorurud_root_cert  static library defining launcher::catalogue::builtInRootPEM()
#   zorurud_dev_root   interface target for test code only:
#                      ZORURUD_DEV_ROOT_CERT and ZORURUD_DEV_ROOT_KEY paths
#                      (ZORURUD_DEV_ROOT_KEY is "" when no key is known)
include_guard(GLOBAL)

set(ZORURUD_ROOT_CERT "" CACHE FILEPATH "PEM file of the root certificate built into the launcher")
set(ZORURUD_ROOT_KEY "" CACHE FILEPATH "Private key of ZORURUD_ROOT_CERT for tests and local signing (optional)")

set(_zr_root_dir ${CMAKE_BINARY_DIR}/root-cert)
file(MAKE_DIRECTORY ${_zr_root_dir})

if(ZORURUD_ROOT_CERT)
  get_filename_component(_zr_root_pem ${ZORURUD_ROOT_CERT} ABSOLUTE)
  if(ZORURUD_ROOT_KEY)
    get_filename_component(_zr_root_key ${ZORURUD_ROOT_KEY} ABSOLUTE)
  else()
    set(_zr_root_key "")
  endif()
else()
  set(_zr_root_pem ${_zr_root_dir}/dev-root.pem)
  set(_zr_root_key ${_zr_root_dir}/dev-root.key)
  if(NOT EXISTS ${_zr_root_pem} OR NOT EXISTS ${_zr_root_key})
    find_program(ZORURUD_OPENSSL openssl REQUIRED)
    file(WRITE ${_zr_root_dir}/dev-root.cnf
"[req]
distinguished_name = dn
prompt = no
x509_extensions = v3_root
[dn]
CN = Zorurud Development Root
O = Zorurud Development
[v3_root]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign, digitalSignature
subjectKeyIdentifier = hash
")
    execute_process(
      COMMAND ${ZORURUD_OPENSSL} req -x509 -config ${_zr_root_dir}/dev-root.cnf -newkey rsa:2048 -nodes
              -keyout ${_zr_root_key} -out ${_zr_root_pem} -days 7300 -sha256
      RESULT_VARIABLE _zr_rc OUTPUT_QUIET ERROR_VARIABLE _zr_err)
    if(NOT _zr_rc EQUAL 0)
      file(REMOVE ${_zr_root_pem} ${_zr_root_key})
      message(FATAL_ERROR "Could not generate the development root certificate: ${_zr_err}")
    endif()
    file(CHMOD ${_zr_root_key} PERMISSIONS OWNER_READ OWNER_WRITE)
    message(STATUS "Generated a development root certificate: ${_zr_root_pem}")
  endif()
endif()

if(NOT EXISTS ${_zr_root_pem})
  message(FATAL_ERROR "ZORURUD_ROOT_CERT ${_zr_root_pem} does not exist")
endif()
file(READ ${_zr_root_pem} _zr_pem_text)
if(NOT _zr_pem_text MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "${_zr_root_pem} holds no PEM certificate")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zr_root_pem})

set(_zr_root_cpp ${_zr_root_dir}/root_certificate_pem.cpp)
file(CONFIGURE OUTPUT ${_zr_root_cpp} @ONLY CONTENT
"// Generated from @_zr_root_pem@ by cmake/RootCert.cmake.
#include <string_view>

namespace launcher::catalogue {

std::string_view builtInRootPEM() {
  static constexpr std::string_view pem = R\"zorurud_root_pem(@_zr_pem_text@)zorurud_root_pem\";
  return pem;
}

}  // namespace launcher::catalogue
")

add_library(zorurud_root_cert STATIC ${_zr_root_cpp})

add_library(zorurud_dev_root INTERFACE)
target_compile_definitions(zorurud_dev_root INTERFACE
  ZORURUD_DEV_ROOT_CERT="${_zr_root_pem}"
  ZORURUD_DEV_ROOT_KEY="${_zr_root_key}")
