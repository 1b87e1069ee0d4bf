#pragma once

/// @file
/// What the connectors of this process have told the runtime, for tests and tools.

#include <cstddef>
#include <string>

namespace ostrel_standin {

/// The protocol checksum that the server registered under `serviceName` set before registering,
/// or an empty string when no such service is registered.
std::string RegisteredChecksum(const std::string& serviceName);

/// How many times SetProtocolChecksum has been called in this process.
std::size_t ProtocolChecksumsSet();

}  // namespace ostrel_standin
