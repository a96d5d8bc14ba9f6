// The idle gRPC server this test binary keeps up (see the header).
#include "common/keep_grpc_up.h"
