# Deployment settings. Production defaults where they are public; placeholders where only the
# provider knows the value. Never commit a real provider secret here: pass it at configure time.
set(QN_PROVIDER_API_HOST "provider-api.invalid" CACHE STRING "Provider API host")
set(QN_PAYLOAD_KEY_HEX "00000000000000000000000000000000" CACHE STRING "Payload AES-128 key, hex (placeholder)")
set(QN_PAYLOAD_NONCE_HEX "000000000000000000000000" CACHE STRING "Payload GCM nonce, hex (placeholder)")
# The catalogue reply's field that carries each server's engine document; the provider names it.
# "config_document" is the local world's name; production passes the provider's at configure time.
set(QN_SERVER_DOCUMENT_FIELD "config_document" CACHE STRING "Catalogue reply field of a server's engine document")
set(QN_IPINFO_HOST "ip-api.com" CACHE STRING "IP-information service host")
set(QN_PROBE_URL "https://cp.cloudflare.com/" CACHE STRING "Latency probe URL")
set(QN_PLAIN_RESOLVER "8.8.8.8" CACHE STRING "Plain DNS resolver for server host names")
set(QN_SPEEDTEST_BASE "https://www.speedtest.net" CACHE STRING "Speed-test service base address")
set(QN_WARP_API_HOST "api.cloudflareclient.com" CACHE STRING "WARP registration API host")
set(QN_WARP_ENDPOINT_HOST "engage.cloudflareclient.com" CACHE STRING "WARP WireGuard endpoint host")
set(QN_WARP_DIAL_RANGE "141.101.113.0/24" CACHE STRING "Addresses that WARP API connections dial")
set(QN_SHARE_LINK "https://quillnet.app" CACHE STRING "Share link")
set(QN_CONTACT_EMAIL "support@quillnet.app" CACHE STRING "Contact e-mail")
set(QN_EXTRA_CA_BUNDLE "" CACHE STRING "Development builds: extra trusted CA bundle (PEM path)")
option(QN_DEV_BUILD "Development build (extra CA bundle, development transport)" ON)

if(NOT QN_DEV_BUILD AND NOT QN_EXTRA_CA_BUNDLE STREQUAL "")
  message(FATAL_ERROR "QN_EXTRA_CA_BUNDLE is for development builds only")
endif()

configure_file(${CMAKE_SOURCE_DIR}/common/settings.h.in
               ${CMAKE_BINARY_DIR}/generated/common/settings.h @ONLY)
