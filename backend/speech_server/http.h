#pragma once
// Requests, replies and the route table of the speech server's HTTP surface.
#include "speech_server/http/message.h"
#include "speech_server/http/router.h"
