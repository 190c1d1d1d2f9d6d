#pragma once
// What a HANDLE points to in this layer. The tag lets a call refuse a handle that is null,
// already closed or of the wrong kind instead of acting on it.
#include <cstdint>

#include "platform/linux/types.h"

namespace sonwick::platform {

struct KernelObject {
    enum class Kind : std::uint32_t { event, thread, process, stdStream };
    static constexpr std::uint32_t kLiveTag = 0x4b4f424au;

    explicit KernelObject(Kind objectKind) : kind(objectKind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    std::uint32_t tag = kLiveTag;
    const Kind kind;
};

// The object behind handle when it is live and of the given kind, otherwise null.
KernelObject* objectOfKind(HANDLE handle, KernelObject::Kind kind);

} // namespace sonwick::platform
