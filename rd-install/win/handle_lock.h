// A lock that is an open handle: the file behind it was opened without any
// sharing, so nobody else can open it until the handle is closed, by us or by
// the system when the process ends.
#pragma once

#include <utility>

#include "base/lock.h"
#include "handles.h"

namespace toravine::win {

class HandleLock final : public FileLock {
public:
    explicit HandleLock(UniqueFile file) : file_(std::move(file)) {}

private:
    UniqueFile file_;
};

}  // namespace toravine::win
