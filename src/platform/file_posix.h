// POSIX files inside the platform layer: a File over a descriptor.
#pragma once

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/file.h"

namespace quorvex::platform {

// A File over fd; owned: whether Close and the destructor close it.
std::unique_ptr<File> FileFromDescriptor(int fd, bool owned);

// The error of the last failed system call.
inline std::error_code LastError() { return std::error_code(errno, std::generic_category()); }

}  // namespace quorvex::platform
