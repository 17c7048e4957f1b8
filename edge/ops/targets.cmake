# The outside libraries of the operations layer (the updater program, which
# links only the parts it calls, is built in deploy/targets.cmake).
target_link_libraries(${QM_LIB} PUBLIC CURL::libcurl OpenSSL::Crypto)
