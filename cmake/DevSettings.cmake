# The development world of keln-dev-service: its host names, and the loopback port every one of
# them is connected to. Used by the `dev` preset and by the keln-core-dev target. The ports lie
# below Linux's ephemeral range (32768 and up), so a listener or connection that asked the system
# for any free port can never hold them while the service starts.
set(KELN_DEV_SERVICE_PORT 27443)
set(KELN_DEV_SERVICE_CONTROL_PORT 27480)
set(KELN_DEV_HOSTS keln.test www.keln.test api.keln.test identity.keln.test securetoken.keln.test auth.keln.test)

# Sets the build-setting variables to the development values in the caller's scope. The CA is
# the one keln-dev-service makes in <binary dir>/dev-service on first use.
macro(keln_use_dev_settings)
  set(KELN_API_BASE "https://api.keln.test")
  set(KELN_IDENTITY_BASE "https://identity.keln.test/v1/")
  set(KELN_SECURE_TOKEN_URL "https://securetoken.keln.test/v1/token")
  set(KELN_WEB_API_KEY "KELN-DEVELOPMENT-WEB-API-KEY-0000000000")
  set(KELN_AUTH_DOMAIN_URL "https://auth.keln.test")
  set(KELN_WEBSITE_ORIGIN "https://keln.test")
  set(KELN_WEBSITE_HOST_PRIMARY "keln.test")
  set(KELN_WEBSITE_HOST_SECONDARY "www.keln.test")
  set(KELN_CA_BUNDLE "${CMAKE_BINARY_DIR}/dev-service/ca.pem")
  # A development bundle counts as installed in the folder it is built into.
  set(KELN_APPLICATIONS_FOLDER "")
  set(KELN_CONNECT_TO "")
  foreach(_keln_host IN LISTS KELN_DEV_HOSTS)
    list(APPEND KELN_CONNECT_TO "${_keln_host}:443:127.0.0.1:${KELN_DEV_SERVICE_PORT}")
  endforeach()
endmacro()
