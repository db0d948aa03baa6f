/* The whole public interface of the library. */
#ifndef CORVANE_CORVANE_H
#define CORVANE_CORVANE_H

#include <corvane/error.h>
#include <corvane/pfm.h>
#include <corvane/uuid.h>
#include <corvane/socket.h>
#include <corvane/rpc_util.h>
#include <corvane/support.h>
#include <corvane/secure.h>

#endif
