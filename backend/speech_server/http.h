#pragma once
// Requests, replies and the route table of the speech server's HTTP surface.
#include "server/http/message.h"
#include "server/http/router.h"
