// Windows branch of the platform layer: UTF-8 becomes UTF-16 with the
// strict converter, and only wide system calls are made. A path is never
// built from a narrow string here: that would read the ANSI code page.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/platform.h"

namespace quorvex::platform {

const char kSeparator = '\\';

const bool kColonInNames = false;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

std::string JoinName(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '\\' || last == '/' || last == ':') return folder + name;
  return folder + '\\' + name;
}

namespace {
std::wstring ToWide(const std::string& utf8) {
  const std::u16string u16 = Utf8ToUtf16(utf8);
  return std::wstring(u16.begin(), u16.end());
}
}  // namespace

std::filesystem::path ToPath(const std::string& utf8) {
  std::wstring wide = ToWide(utf8);
  // A path of MAX_PATH or more (once made absolute) is reached in the
  // "\\?\" form, which takes it whole: absolute, with backslashes only.
  if (wide.size() >= 100 && wide.compare(0, 4, L"\\\\?\\") != 0) {
    std::replace(wide.begin(), wide.end(), L'/', L'\\');
    const DWORD needed = ::GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed != 0) {
      std::wstring full(needed, L'\0');
      const DWORD size = ::GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
      if (size != 0 && size < needed && size >= 240) {
        full.resize(size);
        wide =
            full.compare(0, 2, L"\\\\") == 0 ? L"\\\\?\\UNC\\" + full.substr(2) : L"\\\\?\\" + full;
      }
    }
  }
  return std::filesystem::path(wide);
}

std::string FromPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

std::error_code CreateExclusiveFile(const std::string& path) {
  std::wstring wide;
  try {
    wide = ToPath(path).native();
  } catch (const Utf8Error&) {
    return std::make_error_code(std::errc::invalid_argument);
  }
  // CREATE_NEW fails when any file, folder or link of that name exists. The
  // default security descriptor of the folder applies (the user's profile
  // folders are private to the user).
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
      return std::make_error_code(std::errc::file_exists);
    return std::error_code(static_cast<int>(err), std::system_category());
  }
  ::CloseHandle(h);
  return {};
}

bool GetFileIdentity(const std::string& path, FileIdentity& id) {
  std::wstring wide;
  try {
    wide = ToPath(path).native();
  } catch (const Utf8Error&) {
    return false;
  }
  HANDLE h = ::CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  const BOOL ok = ::GetFileInformationByHandle(h, &info);
  ::CloseHandle(h);
  if (!ok) return false;
  id.device = info.dwVolumeSerialNumber;
  id.file = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

bool IsLastingWriteError(const std::error_code& ec) noexcept {
  return ec == std::errc::no_space_on_device || ec == std::errc::read_only_file_system ||
         ec == std::errc::file_too_large;
}

}  // namespace quorvex::platform
