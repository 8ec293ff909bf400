// The agent's request, reply and stream model (everything of this folder).
#pragma once

#include "vmcontrol/connection/backend.h"
#include "vmcontrol/connection/request.h"
#include "vmcontrol/connection/session.h"
#include "vmcontrol/connection/stream.h"
#include "vmcontrol/connection/types.h"
#include "vmcontrol/connection/zorurudion.h"
