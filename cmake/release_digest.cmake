# Writes installer/release.h for an installer bound to a release package:
# the package's SHA-256, taken from its bytes. Included at configure time,
# and run again at every build (cmake -P, from the target
# veltrane_release_digest), so that a package replaced by another binds the
# next build to the new bytes whatever its time stamp; the header is
# rewritten, and the installer rebuilt, only when the digest changes.
# In: VELTRANE_RELEASE_PACKAGE, RELEASE_HEADER_TEMPLATE, RELEASE_HEADER.
# Out: VELTRANE_RELEASE_DIGEST.
if(NOT IS_ABSOLUTE "${VELTRANE_RELEASE_PACKAGE}" OR NOT EXISTS "${VELTRANE_RELEASE_PACKAGE}")
  message(FATAL_ERROR "VELTRANE_RELEASE_PACKAGE: no file at '${VELTRANE_RELEASE_PACKAGE}' (give an absolute path)")
endif()
file(SHA256 "${VELTRANE_RELEASE_PACKAGE}" VELTRANE_RELEASE_DIGEST)
string(REGEX REPLACE "(..)" "0x\\1," VELTRANE_RELEASE_DIGEST_BYTES "${VELTRANE_RELEASE_DIGEST}")
set(VELTRANE_RELEASE_BOUND true)
configure_file("${RELEASE_HEADER_TEMPLATE}" "${RELEASE_HEADER}" @ONLY)
