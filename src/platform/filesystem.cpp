// File-system operations shared by every platform: thin functions over
// std::filesystem and the standard streams, reached through ToPath/FromPath.
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace quorvex::platform {

// Answers questions about paths, lists and removes entries, and opens streams, turning each UTF-8
// path into a std::filesystem path on the way in and back on the way out. Errors surface in
// different ways: the yes-or-no queries turn a file-system error into false, FileSize and
// CreateDirectories throw, ListDirectory and RemovePath give an error code, and the stream
// functions leave the stream in its failed state.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(ToPath(path), ec);
}

bool IsDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(ToPath(path), ec);
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(ToPath(path), ec);
}

// Looks at the link itself, so a dangling link gives true here and false from Exists.
bool ExistsNoFollow(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(ToPath(path), ec));
}

std::uint64_t FileSize(const std::string& path) {
  return static_cast<std::uint64_t>(fs::file_size(ToPath(path)));
}

// False means that no folder was created, as when the path is already there; failure throws.
bool CreateDirectories(const std::string& path) { return fs::create_directories(ToPath(path)); }

std::vector<std::string> ListDirectory(const std::string& folder, std::error_code& ec) {
  std::vector<std::string> entries;
  ec.clear();
  fs::directory_iterator it(ToPath(folder), ec);
  if (ec) return entries;
  // A failed increment sets ec and makes the iterator equal to end, so the entries found so far
  // are returned along with the error. Their order is unspecified.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    entries.push_back(JoinName(folder, FromPath(it->path().filename())));
  }
  return entries;
}

std::string ParentPath(const std::string& path) { return FromPath(ToPath(path).parent_path()); }

// ext brings its own dot: "a/b.tar.gz" with ".zip" gives "a/b.tar.zip". A leading dot counts too,
// so ".profile" with ".bak" gives ".bak".
std::string ReplaceExtension(const std::string& path, const std::string& ext) {
  fs::path p = ToPath(path);
  fs::path name = p.filename();
  std::string stem = FromPath(name);
  // The stem is the name up to its last dot; a name without a dot is whole.
  const auto dot = stem.rfind('.');
  if (dot != std::string::npos) stem.resize(dot);
  return FromPath(p.parent_path() / ToPath(stem + ext));
}

// A path that does not exist is no error, while a folder that still has entries is.
std::error_code RemovePath(const std::string& path) {
  std::error_code ec;
  try {
    fs::remove(ToPath(path), ec);
  } catch (const std::exception&) {
    ec = std::make_error_code(std::errc::invalid_argument);
  }
  return ec;
}

std::string ErrorMessage(const std::error_code& ec) { return ec.message(); }

void OpenRead(std::ifstream& stream, const std::string& path) {
  stream.open(ToPath(path), std::ios::in | std::ios::binary);
}

void OpenWrite(std::ofstream& stream, const std::string& path) {
  stream.open(ToPath(path), std::ios::out | std::ios::binary | std::ios::trunc);
}

void OpenReadWrite(std::fstream& stream, const std::string& path) {
  stream.open(ToPath(path), std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
}

// Without trunc, in and out together need an existing file and keep its content, whereas OpenWrite
// creates or empties it.
void OpenWriteEmpty(std::ofstream& stream, const std::string& path) {
  stream.open(ToPath(path), std::ios::in | std::ios::out | std::ios::binary);
}

void OpenReadWriteEmpty(std::fstream& stream, const std::string& path) {
  stream.open(ToPath(path), std::ios::in | std::ios::out | std::ios::binary);
}

}  // namespace quorvex::platform
