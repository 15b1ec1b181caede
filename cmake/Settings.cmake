# Values a shipped build sets to the service's own. The defaults are placeholders of the right form.
set(KORVANTA_PANEL_HOST "panel.korvanta.example" CACHE STRING "The service's panel host (22 characters)")
set(KORVANTA_PIN_1 "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" CACHE STRING "First certificate pin (base64 SHA-256 of a SubjectPublicKeyInfo)")
set(KORVANTA_PIN_2 "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBA=" CACHE STRING "Second certificate pin")
set(KORVANTA_PIN_3 "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCA=" CACHE STRING "Third certificate pin")
set(KORVANTA_UPDATE_ENDPOINT "https://panel.korvanta.example/api/v1/updates/desktop/{{current_version}}/{{target}}/{{arch}}" CACHE STRING "Release manifest endpoint")
# The placeholder key's Ed25519 half is all zero bytes, a key that no signature verifies under.
set(KORVANTA_UPDATE_PUBKEY "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=" CACHE STRING "Base64 of the minisign public-key text that signs releases (152 characters)")
set(KORVANTA_TRACE_URL "https://www.cloudflare.com/cdn-cgi/trace" CACHE STRING "Trace endpoint of the connectivity check")
set(KORVANTA_PACKAGE_MAINTAINER "Korvanta <desktop@korvanta.site>" CACHE STRING "The Debian package's maintainer, as \"Name <address>\"")
set(KORVANTA_BINARY_FALLBACK_DIR "${CMAKE_SOURCE_DIR}" CACHE PATH "Folder whose binaries/ holds the external programs when nothing else does")

# Not cache variables: the folder of the package's own programs, and the step of an update's install
# that runs as root, whose absolute path the package's polkit action names and the client runs.
set(KORVANTA_PACKAGE_PROGRAMS_DIR /usr/lib/korvanta-desktop)
set(KORVANTA_INSTALL_STEP ${KORVANTA_PACKAGE_PROGRAMS_DIR}/korvanta-install-update)

# Not a cache variable: the shipped program trusts the system's root set, and only a test build of
# the program, configured beside it, names a bundle of its own.
set(KORVANTA_ROOT_BUNDLE "")

string(LENGTH "${KORVANTA_PANEL_HOST}" _host_len)
if(NOT _host_len EQUAL 22)
  message(FATAL_ERROR "KORVANTA_PANEL_HOST must have 22 characters, has ${_host_len}")
endif()

configure_file(${CMAKE_SOURCE_DIR}/cmake/settings.h.in ${CMAKE_BINARY_DIR}/generated/korvanta_settings.h @ONLY)
add_custom_target(korvanta_settings)
