#pragma once
// Whether the machine is connected to a network.

namespace TwPlatform {

// True when some interface other than the loopback is up, running and has an IPv4 or IPv6
// address.
bool isNetworkAlive();

}  // namespace TwPlatform
