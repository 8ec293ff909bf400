// The connection layer's names for who acts on the agent; the records live
// in agentcore/users.
#pragma once

#include "agentcore/users/users.h"

namespace agentcore::connection {

using Time = users::Time;
using users::GetMapFromSlice;
using users::Group;
using users::Session;
using users::UserInfo;

}  // namespace agentcore::connection
