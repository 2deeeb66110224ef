/* The RPC header as a C11 translation unit sees it. Nothing runs: compiling
 * this file is the check. */
#include "rpc/rpc.h"

_Static_assert(sizeof(rpc_header) == RPC_HEADER_SIZE, "rpc wire header");
