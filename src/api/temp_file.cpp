#include "api/temp_file.h"

#include <system_error>

#include "log/log.h"

namespace quorvex {
namespace {
constexpr int kMaxAttempts = 1000;

bool SamePath(const std::string& a, const std::string& b) {
  if (b.empty()) return false;
  try {
    return platform::ToPath(a).lexically_normal() == platform::ToPath(b).lexically_normal();
  } catch (const platform::Utf8Error&) {
    return false;
  }
}
}  // namespace

bool TempFile::Create(const std::string& base, const std::string& ext, const std::string& avoid) {
  for (int n = 0; n < kMaxAttempts; ++n) {
    const std::string candidate = n == 0 ? base + ext : base + "-" + std::to_string(n) + ext;
    if (SamePath(candidate, avoid)) continue;
    std::error_code ec;
    std::unique_ptr<platform::File> file = platform::CreateExclusive(candidate, ec);
    if (file) {
      // A name that leads to the same file as avoid (a link at avoid, or a
      // file system that folds case) is found by identity, not by text.
      platform::FileIdentity created, avoided;
      if (!avoid.empty() && file->Identity(created) && platform::GetFileIdentity(avoid, avoided) &&
          created == avoided) {
        file.reset();
        platform::RemovePath(candidate);
        continue;
      }
      file_ = std::move(file);
      path_ = candidate;
      created_ = true;
      return true;
    }
    if (ec != std::errc::file_exists) return false;
  }
  return false;
}

bool TempFile::Identity(platform::FileIdentity& id) const { return file_ && file_->Identity(id); }

void TempFile::Remove() noexcept {
  if (!created_) return;
  created_ = false;
  file_.reset();  // closed before its name goes
  try {
    logging::Log(logging::kDebug, "remove_all: begin");
    const std::error_code ec = platform::RemovePath(path_);
    logging::Log(logging::kDebug, "remove_all: end(%s)", platform::ErrorMessage(ec).c_str());
  } catch (...) {
    // Logging may fail (no memory); the file is removed all the same.
    platform::RemovePath(path_);
  }
}

TempFile::~TempFile() { Remove(); }

}  // namespace quorvex
