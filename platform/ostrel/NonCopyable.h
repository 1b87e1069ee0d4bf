#pragma once

/// @file
/// NonCopyable, the base of the runtime's objects that must not be copied.

namespace quelt::proglibs::ostrel {

/// Base of every runtime object that must not be copied.
class NonCopyable {
protected:
    /// Only a derived class makes one.
    NonCopyable() = default;
    /// Only a derived class destroys one.
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace quelt::proglibs::ostrel
