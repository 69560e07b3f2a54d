# Service addresses are fixed when the programs are built; nothing reads them at run time.
set(KELN_API_BASE "https://api.keln.net" CACHE STRING "Backend API base URL, no trailing slash")
set(KELN_IDENTITY_BASE "https://identitytoolkit.googleapis.com/v1/" CACHE STRING "Identity REST base, ends in /v1/")
set(KELN_SECURE_TOKEN_URL "https://securetoken.googleapis.com/v1/token" CACHE STRING "Identity token URL, ends in /v1/token")
set(KELN_WEB_API_KEY "KELN-PLACEHOLDER-WEB-API-KEY-0000000000" CACHE STRING "Identity Web API key (39 characters)")
set(KELN_AUTH_DOMAIN_URL "https://keln-app.firebaseapp.com" CACHE STRING "https address of the identity project's auth domain")
set(KELN_WEBSITE_ORIGIN "https://keln.net" CACHE STRING "The website's origin")
set(KELN_WEBSITE_HOSTS "keln.net;www.keln.net" CACHE STRING "The website's two host names, ;-separated")
set(KELN_CA_BUNDLE "" CACHE STRING "Extra CA file the HTTP client trusts; empty for the system's store")
set(KELN_JOURNAL_TICK_MS 5000 CACHE STRING "Tests only: how often the product event journal uploads, in ms")
set(KELN_CONNECT_TO "" CACHE STRING
    "Development only: HOST:PORT:TO-HOST:TO-PORT entries, ;-separated, connecting service names to loopback")
set(KELN_APPLICATIONS_FOLDER "/usr/lib/keln" CACHE STRING
    "Where Keln.app must be for its VPN to be used: where the package installs it")
option(KELN_DEV_SERVICE "Point every service address at keln-dev-service" OFF)

include(${CMAKE_CURRENT_LIST_DIR}/DevSettings.cmake)

string(LENGTH "${KELN_WEB_API_KEY}" _keln_key_length)
if(NOT _keln_key_length EQUAL 39)
  message(FATAL_ERROR "KELN_WEB_API_KEY must be 39 characters, got ${_keln_key_length}")
endif()
list(LENGTH KELN_WEBSITE_HOSTS _keln_host_count)
if(NOT _keln_host_count EQUAL 2)
  message(FATAL_ERROR "KELN_WEBSITE_HOSTS must name exactly two hosts")
endif()
list(GET KELN_WEBSITE_HOSTS 0 KELN_WEBSITE_HOST_PRIMARY)
list(GET KELN_WEBSITE_HOSTS 1 KELN_WEBSITE_HOST_SECONDARY)
if(KELN_DEV_SERVICE)
  keln_use_dev_settings()
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/keln/build_settings.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/keln/version.h @ONLY)
# The development ports, for the programs and for the scripts and tests that start the service.
configure_file(${CMAKE_CURRENT_LIST_DIR}/dev_ports.h.in ${CMAKE_BINARY_DIR}/generated/keln/dev_ports.h @ONLY)
list(JOIN KELN_DEV_HOSTS "\",\"" _keln_dev_hosts)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/dev_ports.json
     CONTENT "{\"port\":${KELN_DEV_SERVICE_PORT},\"controlPort\":${KELN_DEV_SERVICE_CONTROL_PORT},\"hosts\":[\"${_keln_dev_hosts}\"]}\n")
