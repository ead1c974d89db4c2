#include "api/temp_file.h"

#include <system_error>

#include "log/log.h"
#include "platform/platform.h"

namespace quorvex {
namespace {
constexpr int kMaxAttempts = 1000;

bool SamePath(const std::string& a, const std::string& b) {
  if (b.empty()) return false;
  return platform::ToPath(a).lexically_normal() == platform::ToPath(b).lexically_normal();
}
}  // namespace

bool TempFile::Create(const std::string& base, const std::string& ext, const std::string& avoid) {
  for (int n = 0; n < kMaxAttempts; ++n) {
    const std::string candidate = n == 0 ? base + ext : base + "-" + std::to_string(n) + ext;
    if (SamePath(candidate, avoid)) continue;
    const std::error_code ec = platform::CreateExclusiveFile(candidate);
    if (!ec) {
      // A name that leads to the same file as avoid (a link at avoid, or a
      // file system that folds case) is found by identity, not by text.
      platform::FileIdentity created, avoided;
      if (!avoid.empty() && platform::GetFileIdentity(candidate, created) &&
          platform::GetFileIdentity(avoid, avoided) && created == avoided) {
        platform::RemovePath(candidate);
        continue;
      }
      path_ = candidate;
      created_ = true;
      return true;
    }
    if (ec != std::errc::file_exists) return false;
  }
  return false;
}

void TempFile::Remove() noexcept {
  if (!created_) return;
  created_ = false;
  try {
    logging::Log(logging::kDebug, "remove_all: begin");
    const std::error_code ec = platform::RemovePath(path_);
    logging::Log(logging::kDebug, "remove_all: end(%s)", platform::ErrorMessage(ec).c_str());
  } catch (...) {
    // Logging may fail (no memory); the file is removed all the same.
    platform::RemovePath(path_);
  }
}

bool TempFile::Identity(platform::FileIdentity& id) const {
  return created_ && platform::GetFileIdentity(path_, id);
}

TempFile::~TempFile() { Remove(); }

}  // namespace quorvex
