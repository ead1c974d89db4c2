// The platform layer: the only code that knows the operating system.
//
// Paths travel through the library as UTF-8 byte strings. They become
// std::filesystem::path values here, at the last moment, and come back as
// UTF-8. Invalid UTF-8 is refused with Utf8Error on every platform before
// any system call, so that every platform refuses the same inputs.
//
// Functions documented as throwing raise std::filesystem::filesystem_error
// (carrying the path and the system's error code) or Utf8Error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorvex::platform {

// Raised for a string that is not valid UTF-8 (or UTF-16 that has no UTF-8
// form).
class Utf8Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- UTF-8 ----------------------------------------------------------------

// Strict UTF-8: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF, no truncated sequence.
bool IsValidUtf8(std::string_view text);
// Strict conversions; throw Utf8Error. Portable code: the Windows branch uses
// them at the system call, and they are tested everywhere.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// UTF-8 to a path; throws Utf8Error. On Windows the path is built from
// UTF-16, never from a narrow string.
std::filesystem::path ToPath(const std::string& utf8);
// A path back to UTF-8; throws Utf8Error.
std::string FromPath(const std::filesystem::path& path);

// ---- Separators -----------------------------------------------------------

// The separator this system puts between a folder and a name: '\\' on
// Windows, '/' elsewhere.
extern const char kSeparator;
// Whether c separates path components here ('/' everywhere, also '\\' on
// Windows).
bool IsSeparator(char c);
// Folder + separator + name; no separator is added when the folder is empty
// or already ends in a separator (or, on Windows, in a colon).
std::string JoinName(const std::string& folder, const std::string& name);
// Whether a file name here may hold a colon: not on Windows, where a colon
// names a stream of the file.
extern const bool kColonInNames;

// ---- File system (thin functions over std::filesystem) --------------------

// Status tests never throw; an error reads as "no".
bool Exists(const std::string& path);
bool IsDirectory(const std::string& path);
bool IsRegularFile(const std::string& path);
// Exists without following a final symbolic link (a dangling link exists).
bool ExistsNoFollow(const std::string& path);
// Size of a regular file; throws.
std::uint64_t FileSize(const std::string& path);
// Creates a folder with every missing parent; returns whether anything was
// created; throws when it cannot be done.
bool CreateDirectories(const std::string& path);
// Entries of a folder (full paths, folder joined with the native separator
// and each name) in the order the system lists them. On failure returns what
// was listed so far and sets ec.
std::vector<std::string> ListDirectory(const std::string& folder, std::error_code& ec);
// Parent folder ("" when none).
std::string ParentPath(const std::string& path);
// The path with the extension of its last component replaced by ext (ext
// includes its dot), e.g. "d/x.y.ab" -> "d/x.y.tar", "d/x" -> "d/x.tar".
std::string ReplaceExtension(const std::string& path, const std::string& ext);
// Removes a file or an empty folder; returns the error code (empty on
// success). Never throws.
std::error_code RemovePath(const std::string& path);
// The system's message text of an error code (for success too).
std::string ErrorMessage(const std::error_code& ec);
// Whether a failed write met a limit of the output rather than of one name:
// no space left, a quota reached, a read-only file system, a file over the
// system's size limit. Every later write there would meet it too.
bool IsLastingWriteError(const std::error_code& ec) noexcept;
// Identity of a folder (device and inode, or volume and file index), used to
// notice cycles in a walk. Returns false when it cannot be told.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  bool operator<(const FileIdentity& o) const {
    return device != o.device ? device < o.device : file < o.file;
  }
  bool operator==(const FileIdentity& o) const { return device == o.device && file == o.file; }
};
bool GetFileIdentity(const std::string& path, FileIdentity& id);

// ---- Streams ---------------------------------------------------------------

// Binary streams opened from UTF-8 paths (wide on Windows). They throw only
// Utf8Error; an open failure shows in the stream's state.
void OpenRead(std::ifstream& stream, const std::string& path);
void OpenWrite(std::ofstream& stream, const std::string& path);     // created or truncated
void OpenReadWrite(std::fstream& stream, const std::string& path);  // created or truncated
// The same for a file that exists and is empty, such as a temporary file
// just created: opened without truncating it, since truncating makes some
// file systems (ext4) write the whole file out when it is closed.
void OpenWriteEmpty(std::ofstream& stream, const std::string& path);
void OpenReadWriteEmpty(std::fstream& stream, const std::string& path);

// ---- Temporary files -------------------------------------------------------

// Creates path as a new, empty regular file, exclusively (fails when any
// file, folder or link of that name exists) and readable and writable by the
// owner only. Returns 0 on success, EEXIST-like errc::file_exists when the
// name is taken, another error code otherwise. Never throws.
std::error_code CreateExclusiveFile(const std::string& path);

}  // namespace quorvex::platform
