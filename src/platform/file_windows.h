// Windows files inside the platform layer: a File over a handle, wide
// paths and the system's errors.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// OutputTree::CreateFile keeps its name here; the wide call is spelled out.
#undef CreateFile

#include <memory>
#include <string>
#include <system_error>

#include "platform/file.h"

namespace quorvex::platform {

// A File over handle; owned: whether Close and the destructor close it.
std::unique_ptr<File> FileFromHandle(HANDLE handle, bool owned);

// Seconds since 1970 (UTC) as a FILETIME; false when out of its range.
bool WindowsFileTime(std::int64_t seconds, FILETIME& out);

// UTF-8 to UTF-16 for a wide call; throws Utf8Error.
inline std::wstring WidePath(const std::string& utf8) {
  const std::u16string u16 = Utf8ToUtf16(utf8);
  return std::wstring(u16.begin(), u16.end());
}

// A Windows error as an error code; the ones callers test for (a taken
// name, a missing file, no space, no access) become the portable codes.
inline std::error_code WindowsError(DWORD error) {
  switch (error) {
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_ACCESS_DENIED:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_FILENAME_EXCED_RANGE:
      return std::make_error_code(std::errc::filename_too_long);
    default:
      return std::error_code(static_cast<int>(error), std::system_category());
  }
}

inline std::error_code LastWindowsError() { return WindowsError(::GetLastError()); }

}  // namespace quorvex::platform
