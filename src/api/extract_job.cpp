// The extraction job: header, decryption, inflating, unpacking, clean-up.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "api/jobs.h"
#include "api/quorvex.h"
#include "api/temp_file.h"
#include "container/header_lines.h"
#include "container/zlib_stream.h"
#include "crypto/backup_decrypt.h"
#include "extract/tar_extract.h"
#include "job/job_control.h"
#include "log/log.h"
#include "platform/file.h"
#include "platform/platform.h"
#include "tar/tar_codec.h"

namespace quorvex {
namespace {

using logging::kDebug;
using logging::kError;

constexpr std::size_t kCopyChunk = 64 * 1024;

// Sets the progress back to idle on every way out of a job.
struct ProgressGuard {
  ~ProgressGuard() { ProgressIdle(); }
};

// Copies the plain tar body of an uncompressed backup from start to out.
// Returns 0, -4 on a stop, or -1 when the body cannot be read or out cannot
// be written.
int CopyBody(std::istream& in, std::ostream& out, std::int64_t start) {
  in.clear();
  in.seekg(0, std::ios::end);
  const std::int64_t length = static_cast<std::int64_t>(in.tellg());
  in.seekg(start, std::ios::beg);
  if (!in || length < start) return -1;
  ProgressBegin(Phase::Inflating, length - start);
  std::vector<char> buffer(kCopyChunk);
  while (in) {
    if (StopRequested()) return -4;
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::streamsize n = in.gcount();
    if (n <= 0) break;
    out.write(buffer.data(), n);
    if (!out) return -1;
    ProgressAdd(n);
  }
  return in.bad() ? -1 : 0;
}

// What Decrypt returns for a body that failed at its end after the key
// material unwrapped: everything it yields is in the file, and the job goes
// on with it as with any damaged body.
constexpr int kBodyDamaged = kDecryptedBodyDamaged;

// What the first decrypted bytes of an uncompressed body must hold: the
// magic of a tar header, which is where the archive starts. Bytes the first
// chunk did not reach count as zeros, which no magic holds.
bool StartsAsTarArchive(const std::uint8_t* data, std::size_t size) {
  TarHeader block{};
  std::memcpy(block.data(), data, std::min(size, block.size()));
  return HasUstarMagic(block);
}

// Runs the decryption step, every way out a code (see RunBackupDecrypt):
// QUORVEX_BAD_PASSWORD, kBodyDamaged, QUORVEX_ERROR for any other error.
// check: what the body starts as, a zlib stream or a tar archive.
int Decrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
            const std::string& password, const PlaintextCheck& check) {
  return RunBackupDecrypt(backup, decrypted, headerEnd, password, check);
}

// Whether anything follows the header: a body that is missing entirely is
// damage, not an empty archive.
bool HasBody(std::istream& backup, std::int64_t headerEnd) {
  backup.clear();
  backup.seekg(0, std::ios::end);
  const std::int64_t length = static_cast<std::int64_t>(backup.tellg());
  backup.clear();
  return length > headerEnd;
}

// Steps 8 to 17: the body, decrypted when the header names "AES-256" and
// inflated when it is compressed, into the tar file. Returns QUORVEX_OK to
// go on to the unpacking (bodyIncomplete then tells whether the body came
// out whole), or the job's result. A step that stopped says so by its own
// result, which is the job's: the process-wide flag may be cleared again by
// another job's start before the step returns, and a stopped body is not a
// damaged one.
int FillTar(std::istream& backup, std::iostream& tar, platform::FileStreamBuf& tarBuffer,
            TempFile& decryptedFile, const AndroidBackupFileInfo& info, std::int64_t headerEnd,
            const char* password, const std::string& backupName, bool& bodyIncomplete) {
  const bool compressed = info.compressed;
  // A body that did not come out whole still gets unpacked as far as it
  // goes, but the job then reports the failure.
  bodyIncomplete = !HasBody(backup, headerEnd);

  if (info.encryption == container::kEncryptionAes256) {
    logging::Log(kDebug, "BackupDecrypt: begin");
    if (password == nullptr) {
      logging::Log(kError, "No password provided.");
      return QUORVEX_NO_PASSWORD;
    }
    const std::string passwordBytes(password);
    if (compressed) {
      if (!decryptedFile.Create(backupName + "_decrypted", "")) return QUORVEX_ERROR;
      {
        platform::FileStreamBuf decryptedBuffer(*decryptedFile.file());
        std::iostream decrypted(&decryptedBuffer);
        const int r = Decrypt(backup, decrypted, headerEnd, passwordBytes, StartsAsZlibStream);
        if (r == kBodyDamaged)
          bodyIncomplete = true;
        else if (r != 0)
          return r;
        if (StopRequested()) return QUORVEX_STOPPED;

        logging::Log(kDebug, "GZipDecompress: begin");
        const int z = GZipDecompress(decrypted, tar, 0);
        logging::Log(kDebug, "GZipDecompress: end");
        if (z == QUORVEX_STOPPED) return QUORVEX_STOPPED;
        if (z != 0) bodyIncomplete = true;
      }
      decryptedFile.Remove();
    } else {
      // An uncompressed body decrypts straight into the tar file.
      const int r = Decrypt(backup, tar, headerEnd, passwordBytes, StartsAsTarArchive);
      if (r == kBodyDamaged)
        bodyIncomplete = true;
      else if (r != 0)
        return r;
      if (StopRequested()) return QUORVEX_STOPPED;
    }
    logging::Log(kDebug, "BackupDecrypt: end");
  } else if (compressed) {
    logging::Log(kDebug, "GZipDecompress: begin");
    const int z = GZipDecompress(backup, tar, headerEnd);
    logging::Log(kDebug, "GZipDecompress: end(%d)", z);
    if (z == QUORVEX_STOPPED) return QUORVEX_STOPPED;
    if (z != 0) bodyIncomplete = true;
  } else {
    const int copied = CopyBody(backup, tar, headerEnd);
    if (copied == QUORVEX_STOPPED) return QUORVEX_STOPPED;
    if (copied != 0) bodyIncomplete = true;
  }
  // Whatever stayed in the buffer is written out now; a failure to write
  // any of it is a body that did not come out whole.
  tar.clear();
  tar.flush();
  if (!tar || tarBuffer.error()) bodyIncomplete = true;
  return QUORVEX_OK;
}

}  // namespace

int ExtractBackupJob(const char* backupPath, const char* outputFolder, const char* password,
                     unsigned int flags) {
  ClearStop();
  ProgressGuard progress;
  if (backupPath == nullptr || outputFolder == nullptr) return QUORVEX_ERROR;
  if ((flags & ~QUORVEX_EXTRACT_UNCOMPRESSED) != 0) return QUORVEX_ERROR;
  const bool acceptUncompressed = (flags & QUORVEX_EXTRACT_UNCOMPRESSED) != 0;
  const std::string backupName(backupPath);

  // Temporary files are declared before the streams, so that every stream is
  // closed before its file is removed; the decrypted file goes first.
  TempFile tarFile;
  TempFile decryptedFile;

  AndroidBackupFileInfo info;
  std::ifstream backup;
  platform::OpenRead(backup, backupName);
  if (!backup.is_open()) return QUORVEX_ERROR;

  logging::Log(kDebug, "GetAndroidBackupFileInfo: begin");
  const std::int64_t headerEnd = GetAndroidBackupFileInfo(backup, info);
  logging::Log(kDebug, "GetAndroidBackupFileInfo: end");

  if (!IsAndroidBackupMagic(info.magic)) {
    std::printf("It is not a android backup file.\n");
    return QUORVEX_ERROR;
  }
  if (!info.compressed && !acceptUncompressed) {
    std::printf("Not compressed file.\n");
    return QUORVEX_OK;
  }
  // Without a complete header there is no body to read.
  if (headerEnd <= 0) return QUORVEX_ERROR;

  if (!tarFile.Create(platform::ReplaceExtension(backupName, ""), ".tar", backupName))
    return QUORVEX_ERROR;
  // The temporary files are used through the handles their creation
  // returned; the streams go before the files (a scope of their own).
  int r = QUORVEX_OK;
  bool bodyIncomplete = false;
  {
    platform::FileStreamBuf tarBuffer(*tarFile.file());
    std::iostream tar(&tarBuffer);
    r = FillTar(backup, tar, tarBuffer, decryptedFile, info, headerEnd, password, backupName,
                bodyIncomplete);
    if (r != QUORVEX_OK) return r;
  }
  backup.close();
  if (StopRequested()) return QUORVEX_STOPPED;

  {
    // Read back through a fresh buffer from the start: one that met a
    // failed write (a full disk) keeps failing, but what reached the file
    // is still to be unpacked.
    std::error_code ec;
    tarFile.file()->Seek(0, ec);
    platform::FileStreamBuf tarBuffer(*tarFile.file());
    std::istream tar(&tarBuffer);
    logging::Log(kDebug, "ExtractTar: begin");
    TarExtractOptions options;
    platform::FileIdentity id;
    if (tarFile.Identity(id)) options.protectedFiles.push_back(id);
    r = ec ? QUORVEX_ERROR : ExtractTar(tar, outputFolder, options);
    logging::Log(kDebug, "ExtractTar: end(%d)", r);
  }
  tarFile.Remove();

  if (r == QUORVEX_OK && bodyIncomplete) r = QUORVEX_ERROR;
  return r;
}

}  // namespace quorvex
