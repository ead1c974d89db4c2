/*
 * Shared plumbing for the fuzz targets: a scratch folder that lives as long as the process,
 * helpers that fill, empty and measure it, and an in-memory source with uneven reads. A target
 * typically takes the folder from ScratchDir, empties it with ClearFolder, writes its input and
 * inspects what the run left behind. Walks over a tree first go through OpenUp, because extracted
 * folders may deny their owner access. Failures of the setup itself end in Fail, so they stop the
 * process as a finding would.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>

namespace quorvex::fuzz {
namespace {

std::filesystem::path MakeScratch() {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, so pattern holds the
  // real name afterwards.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quorvex-fuzz-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("cannot create a scratch folder");
  return pattern;
}

void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(ScratchDir(), ec);
}

}  // namespace

const std::filesystem::path& ScratchDir() {
  static const std::filesystem::path dir = MakeScratch();
  // Registered after dir is built, so at exit the handler runs before dir is destroyed and can
  // still use it.
  static const int registered = std::atexit(RemoveScratch);
  (void)registered;
  return dir;
}

namespace {

// Gives the folders beneath folder (not following links) back their owner
// permissions, parents before children, so that remove_all can enter them.
void OpenUp(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    // is_directory follows links, so without the link test the permissions of a folder outside the
    // tree could be changed.
    if (!it->is_symlink(ignored) && it->is_directory(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      OpenUp(it->path());
    }
  }
}

}  // namespace

void ClearFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  OpenUp(folder);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
  if (!ListNames(folder).empty()) Fail("cannot empty " + folder.string());
}

TreeCensus Census(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  TreeCensus census;
  OpenUp(folder);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (fs::is_regular_file(st)) {
      ++census.files;
      census.fileBytes += fs::file_size(it->path(), e);
    } else if (fs::is_directory(st)) {
      ++census.folders;
    } else {
      if (census.others++ == 0) census.firstOther = it->path().string();
    }
  }
  if (ec) Fail("cannot walk " + folder.string() + ": " + ec.message());
  return census;
}

MemorySource::MemorySource(const std::uint8_t* data, std::size_t size,
                           std::vector<std::uint8_t> pattern)
    : data_(data), size_(size), pattern_(std::move(pattern)) {}

std::size_t MemorySource::Read(std::uint8_t* buffer, std::size_t size) {
  // pos_ never passes size_, so the subtraction cannot wrap.
  std::size_t n = std::min(size, size_ - pos_);
  if (!pattern_.empty()) {
    // With pattern {1, 2, 3} and 10 bytes, large reads give 1, 2, 3, 1, 2, 1 and then 0.
    const std::uint8_t cap = pattern_[turn_++ % pattern_.size()];
    if (cap != 0) n = std::min<std::size_t>(n, cap);
  }
  if (n != 0) std::memcpy(buffer, data_ + pos_, n);
  pos_ += n;
  return n;
}

std::string ListNames(const std::filesystem::path& folder) {
  // The set sorts the names, since directory order is unspecified and callers compare the joined
  // string.
  std::set<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.insert(it->path().filename().string());
  }
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

void WriteInput(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Closing flushes the buffer, so the check below also sees late write errors.
  out.close();
  if (!out) Fail("cannot write the input file " + path.string());
}

void SilenceStdout() {
  std::fflush(stdout);
  const int fd = open("/dev/null", O_WRONLY);
  if (fd >= 0) {
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz target: %s\n", what.c_str());
  std::fflush(stderr);
  // abort skips the atexit handlers, so the scratch folder and its input stay on disk.
  std::abort();
}

}  // namespace quorvex::fuzz
