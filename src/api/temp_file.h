// Temporary files of the jobs: created exclusively and owner-only beside the
// backup, used only through the handle that the create returned (never
// reopened by name), and removed on every way out of the job.
#pragma once

#include <memory>
#include <string>

#include "platform/file.h"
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

  // Closes and removes the file if this object created it, with the job's
  // log lines "remove_all: begin" and "remove_all: end(%s)".
  void Remove() noexcept;

  bool created() const { return created_; }
  const std::string& path() const { return path_; }
  // The open file (null when none was created).
  platform::File* file() { return file_.get(); }
  // The file's identity; false when it cannot be told.
  bool Identity(platform::FileIdentity& id) const;

 private:
  std::unique_ptr<platform::File> file_;
  std::string path_;
  bool created_ = false;
};

}  // namespace quorvex
