// POSIX branch of the platform layer: the bytes are the path, validated as
// UTF-8 so that every platform refuses the same inputs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace quorvex::platform {

const char kSeparator = '/';

const bool kColonInNames = true;

bool IsSeparator(char c) { return c == '/'; }

std::string JoinName(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + '/' + name;
}

std::filesystem::path ToPath(const std::string& utf8) {
  if (!IsValidUtf8(utf8)) throw Utf8Error("path is not valid UTF-8");
  return std::filesystem::path(utf8);
}

std::string FromPath(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (!IsValidUtf8(bytes)) throw Utf8Error("path from the file system is not valid UTF-8");
  return bytes;
}

std::error_code CreateExclusiveFile(const std::string& path) {
  if (!IsValidUtf8(path)) return std::make_error_code(std::errc::invalid_argument);
  // O_EXCL with O_CREAT also refuses a symbolic link of that name, dangling
  // or not, so nothing the user owns is followed or truncated.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  ::close(fd);
  return {};
}

bool GetFileIdentity(const std::string& path, FileIdentity& id) {
  if (!IsValidUtf8(path)) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.file = static_cast<std::uint64_t>(st.st_ino);
  return true;
}

bool IsLastingWriteError(const std::error_code& ec) noexcept {
  if (ec == std::errc::no_space_on_device || ec == std::errc::read_only_file_system ||
      ec == std::errc::file_too_large)
    return true;
  // A quota has no portable error condition of its own.
  return (ec.category() == std::generic_category() || ec.category() == std::system_category()) &&
         ec.value() == EDQUOT;
}

}  // namespace quorvex::platform
