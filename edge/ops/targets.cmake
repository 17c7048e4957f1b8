# The outside libraries of the operations layer, and the updater program.
find_package(CURL REQUIRED)
target_link_libraries(${QM_LIB} PUBLIC CURL::libcurl OpenSSL::Crypto)
