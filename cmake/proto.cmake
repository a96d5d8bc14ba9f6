# C++ code for proto/zududor.proto is generated at build time by protoc and its gRPC plugin.
set(ZUDUDOR_PROTO_SOURCES "")
set(ZUDUDOR_PROTO_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
set(proto_file ${PROJECT_SOURCE_DIR}/proto/zududor.proto)
if(EXISTS ${proto_file})
  find_program(PROTOC protoc REQUIRED)
  find_program(GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)
  file(MAKE_DIRECTORY ${ZUDUDOR_PROTO_INCLUDE_DIR})
  set(out ${ZUDUDOR_PROTO_INCLUDE_DIR})
  set(ZUDUDOR_PROTO_SOURCES ${out}/zududor.pb.cc ${out}/zududor.grpc.pb.cc)
  add_custom_command(
    OUTPUT ${out}/zududor.pb.cc ${out}/zududor.pb.h ${out}/zududor.grpc.pb.cc ${out}/zududor.grpc.pb.h
    COMMAND ${PROTOC} --proto_path=${PROJECT_SOURCE_DIR}/proto --cpp_out=${out}
            --grpc_out=${out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${proto_file}
    DEPENDS ${proto_file}
    COMMENT "Generating C++ from zududor.proto")
endif()
