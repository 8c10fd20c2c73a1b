// The network kit's front door: HTTP and WebSocket clients with the test seam.
#pragma once

#include "core/net/http_client.h"
#include "core/net/test_seam.h"
#include "core/net/websocket_client.h"
