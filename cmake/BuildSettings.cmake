# Build settings: hosts, keys and addresses compiled into src/core/BuildSettings.h.
# Every one has an environment override read at run time (see README, "Settings").
set(TVX_SERVICE_URL "https://talvero.app" CACHE STRING "Base URL of the Talvero service")
set(TVX_BUILTIN_TUNNEL "relay.talvero.app" CACHE STRING "Host of the built-in bore relay")
# The built-in relay's secret, XOR-scrambled with TVX_TUNNEL_SECRET_KEY and base64-encoded.
# Empty: the relay needs no secret (BORE_SECRET then applies).
set(TVX_BUILTIN_TUNNEL_SECRET "" CACHE STRING "Scrambled secret of the built-in relay (base64 of XOR)")
set(TVX_TUNNEL_SECRET_KEY "talvero-relay" CACHE STRING "XOR key that unscrambles the built-in relay secret")
set(TVX_ENDORSEMENT_KEY "" CACHE STRING "Endorsement public key of the service (base64 DER SubjectPublicKeyInfo)")
set(TVX_REGISTER_URL "https://talvero.app/user/register" CACHE STRING "Account registration page named in the terminal login")
set(TVX_STUN_SERVERS "stun:stun.l.google.com:19302;stun:stun.cloudflare.com:3478;stun:stun.nextcloud.com:443;stun:stun.relay.metered.ca:80;stun:stun.relay.metered.ca:443" CACHE STRING "STUN servers, ';'-separated")
set(TVX_ANALYTICS_HOST "https://analytics.talvero.app" CACHE STRING "Umami analytics host")
set(TVX_ANALYTICS_SITE "" CACHE STRING "Umami analytics site identifier")
set(TVX_SUPPORT_URL "https://talvero.app/support" CACHE STRING "Support page shown in error reports")

configure_file(${CMAKE_SOURCE_DIR}/src/core/BuildSettings.h.in
               ${CMAKE_BINARY_DIR}/generated/core/BuildSettings.h @ONLY)
