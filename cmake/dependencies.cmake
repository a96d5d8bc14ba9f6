# Every library comes from a Debian bookworm package installed by scripts/setup.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)

pkg_check_modules(GRPCPP REQUIRED IMPORTED_TARGET grpc++)
pkg_check_modules(PROTOBUF REQUIRED IMPORTED_TARGET protobuf)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
pkg_check_modules(SNAPPY REQUIRED IMPORTED_TARGET snappy)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
pkg_check_modules(INIH REQUIRED IMPORTED_TARGET inih)
pkg_check_modules(FMT REQUIRED IMPORTED_TARGET fmt)
pkg_check_modules(PROMETHEUS REQUIRED IMPORTED_TARGET prometheus-cpp-core)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
# JSON Web Tokens (HS256) for the gateway's bearer tokens: Debian's libjwt-dev.
pkg_check_modules(LIBJWT REQUIRED IMPORTED_TARGET libjwt)

add_library(zududor_deps INTERFACE)
target_compile_definitions(zududor_deps INTERFACE ASIO_STANDALONE)
target_link_libraries(zududor_deps INTERFACE
  PkgConfig::GRPCPP PkgConfig::PROTOBUF PkgConfig::ZSTD PkgConfig::LZ4 PkgConfig::SNAPPY
  PkgConfig::XXHASH PkgConfig::YAMLCPP PkgConfig::INIH PkgConfig::FMT
  PkgConfig::PROMETHEUS PkgConfig::HTTPLIB PkgConfig::LIBJWT
  ZLIB::ZLIB OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
