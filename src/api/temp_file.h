// Temporary files of the jobs: created exclusively and owner-only beside the
// backup, and removed on every way out of the job.
#pragma once

#include <string>

#include "platform/platform.h"

namespace quorvex {

class TempFile {
 public:
  TempFile() = default;
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates base + ext, or when that name is taken (by any file, folder or
  // link, or by avoid, also through a link or another spelling of the same
  // file), base + "-N" + ext for the first free N. Returns false when no
  // file could be created; nothing existing is touched.
  bool Create(const std::string& base, const std::string& ext, const std::string& avoid = {});

  // Removes the file if this object created it, with the job's log lines
  // "remove_all: begin" and "remove_all: end(%s)".
  void Remove() noexcept;

  bool created() const { return created_; }
  // The file's identity; false when it cannot be told.
  bool Identity(platform::FileIdentity& id) const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool created_ = false;
};

}  // namespace quorvex
