#pragma once

namespace quelt::proglibs::ostrel {

// Base of every runtime object that must not be copied.
class NonCopyable {
protected:
    NonCopyable() = default;
    ~NonCopyable() = default;

public:
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace quelt::proglibs::ostrel
