// The private interface of the client side of the library, whose sources
// tag their allocations "veldir": client.h (the client state and the lock),
// servers.h (the server registry), requests.h (the request registry) and
// criteria.h (the search criteria). For the tests and tools that look at
// that side whole; the sources include what they use.
#pragma once

#include "client.h"
#include "criteria.h"
#include "requests.h"
#include "servers.h"
