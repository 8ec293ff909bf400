// The port forwarder's SSH client over a libssh Session.
#pragma once

#include <memory>

#include "ssh/channel_client.h"
#include "ssh/session.h"

namespace ssh {

// Dials a session for the forwarder; the client owns it.
base::Result<std::unique_ptr<ChannelClient>> DialChannelClient(const DialOptions& opts);
// Wraps an established session.
std::unique_ptr<ChannelClient> NewChannelClient(std::unique_ptr<Session> session);

}  // namespace ssh
