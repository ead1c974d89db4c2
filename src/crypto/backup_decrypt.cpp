#include "crypto/backup_decrypt.h"

#include <cryptopp/cryptlib.h>

#include <algorithm>
#include <exception>
#include <ios>
#include <istream>
#include <stdexcept>
#include <typeinfo>

#include "crypto/aes_cbc.h"
#include "crypto/encryption_header.h"
#include "job/job_control.h"

namespace quorvex {

namespace {

// A stop takes effect within one chunk.
constexpr std::int64_t kChunkSize = 512;
constexpr std::size_t kIvSize = 16;

// The user key from the password's bytes as they are, whatever the format
// version.
constexpr crypto::KeyForm kPasswordForm = crypto::KeyForm::Utf8;

// One line of at most 1023 characters. The text is everything consumed but
// the last character: the line feed when there is one, otherwise the last
// character of a line cut by the end of the file or by the buffer.
std::string ReadEncryptionLine(std::istream& in) {
  char buffer[1024];
  in.getline(buffer, sizeof buffer, '\n');
  const std::streamsize count = in.gcount();
  if (count <= 0) throw std::length_error("encryption line missing");
  return std::string(buffer, static_cast<std::size_t>(count - 1));
}

// A failed write or flush of decrypted, or a read error of backup, ends the
// decryption with an error of its own.
void CheckWritten(const std::ostream& decrypted) {
  if (!decrypted.good()) throw std::ios_base::failure("cannot write the decrypted body");
}

void Flush(std::iostream& decrypted) {
  decrypted.flush();
  CheckWritten(decrypted);
}

void Write(std::iostream& decrypted, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  decrypted.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  CheckWritten(decrypted);
}

[[noreturn]] void RaiseReadError() { throw std::ios_base::failure("cannot read the backup body"); }

// The remaining bytes of the body, from where backup stands, into
// decrypted; see BackupDecrypt. A read that comes back short ends the body;
// reading on after it is a read error.
int DecryptBody(std::istream& backup, std::iostream& decrypted, std::int64_t remaining,
                const MasterKey& masterKey, const PlaintextCheck& check, DecryptSalvage* salvage) {
  crypto::CbcDecryptor cbc(masterKey.key.data(), masterKey.key.size(), masterKey.iv.data());
  char cipher[kChunkSize];
  CryptoPP::SecByteBlock plain(kChunkSize + crypto::kAesBlock);
  bool checked = false;
  bool shortRead = false;
  while (remaining > 0) {
    if (shortRead) RaiseReadError();
    const std::int64_t chunk = std::min(remaining, kChunkSize);
    backup.read(cipher, static_cast<std::streamsize>(chunk));
    const auto got = static_cast<std::size_t>(backup.gcount());
    if (!backup.good() && !backup.eof()) RaiseReadError();
    shortRead = got < static_cast<std::size_t>(chunk);
    const std::size_t ready = cbc.Update(reinterpret_cast<const std::uint8_t*>(cipher), got, plain);
    Write(decrypted, plain, ready);
    remaining -= chunk;
    ProgressAdd(chunk);
    if (!checked) {
      // The file was empty: these are its first bytes.
      Flush(decrypted);
      if (!check(plain.data(), ready)) return -3;
      checked = true;
    }
    if (StopRequested()) {
      Flush(decrypted);
      return -4;
    }
  }
  // The end of the body decides on the block held back for its padding.
  const crypto::CbcDecryptor::End end = cbc.Finish(plain);
  if (!end.intact) {
    if (salvage != nullptr) {
      // The error of the body is the one to pass on, not one of this write.
      decrypted.write(reinterpret_cast<const char*>(plain.data()),
                      static_cast<std::streamsize>(end.size));
      decrypted.flush();
    }
    throw CryptoPP::InvalidCiphertext("the encrypted body is truncated or badly padded");
  }
  Write(decrypted, plain, end.size);
  Flush(decrypted);
  return 0;
}

}  // namespace

std::int64_t GetBackupEncryptionInfo(std::istream& backup, std::int64_t headerEnd,
                                     BackupEncryptionInfo& info) {
  backup.seekg(static_cast<std::streamoff>(headerEnd), std::ios::beg);
  info = crypto::ParseEncryptionLines(
      [&](const char*) { return crypto::CutLine{ReadEncryptionLine(backup)}; },
      crypto::LineRules::Lenient);
  return static_cast<std::int64_t>(backup.tellg());
}

int UnwrapMasterKey(const CryptoPP::SecByteBlock& userKey, const BackupEncryptionInfo& info,
                    MasterKey& masterKey) {
  // The IV is read as 16 bytes; a shorter field would be read past its end.
  if (!info.userIv.empty() && info.userIv.size() < kIvSize) return -3;
  if (info.userIv.empty()) throw std::invalid_argument("the user IV is empty");
  // The form is the one of the checksum, which is not compared.
  crypto::OpenedBlob opened =
      crypto::OpenMasterKeyBlob(userKey, info, crypto::ChecksumRule::NotCompared, kPasswordForm);
  switch (opened.status) {
    case crypto::BlobStatus::BadCiphertext:
      throw CryptoPP::InvalidCiphertext("the master-key blob is truncated or badly padded");
    case crypto::BlobStatus::WrongLength:
      return -3;
    default:
      break;
  }
  if (StopRequested()) return -4;
  if (opened.status != crypto::BlobStatus::Opened) return -3;
  masterKey = std::move(opened.masterKey);
  return 0;
}

int BackupDecrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
                  const std::string& password, const PlaintextCheck& check,
                  DecryptSalvage* salvage) {
  BackupEncryptionInfo info;
  const std::int64_t bodyStart = GetBackupEncryptionInfo(backup, headerEnd, info);
  if (!IterationsAllowed(info.iterations)) return -3;
  const CryptoPP::SecByteBlock userKey =
      crypto::DeriveUserKey(password, info.userSalt, info.iterations, kPasswordForm);
  MasterKey masterKey;
  const int unwrapped = UnwrapMasterKey(userKey, info, masterKey);
  if (unwrapped != 0) return unwrapped;
  if (salvage != nullptr) salvage->keyUnwrapped = true;

  backup.seekg(0, std::ios::end);
  const std::int64_t bodyEnd = static_cast<std::int64_t>(backup.tellg());
  const std::int64_t remaining = bodyEnd - bodyStart;
  backup.seekg(static_cast<std::streamoff>(bodyStart), std::ios::beg);
  ProgressBegin(Phase::Decrypting, remaining);

  // Output stays in the file stream's buffer until the file is read back or
  // handed back: a flush per 512-byte chunk would be a write system call per
  // chunk.
  try {
    return DecryptBody(backup, decrypted, remaining, masterKey, check, salvage);
  } catch (...) {
    // What was decrypted before the failure stays in the file, as it would
    // with a flush per chunk; the error that is passing matters more than
    // one of this flush.
    try {
      decrypted.flush();
    } catch (...) {
    }
    throw;
  }
}

int RunBackupDecrypt(std::istream& backup, std::iostream& decrypted, std::int64_t headerEnd,
                     const std::string& password, const PlaintextCheck& check) {
  DecryptSalvage salvage;
  try {
    return BackupDecrypt(backup, decrypted, headerEnd, password, check, &salvage);
  } catch (const std::exception& e) {
    if (typeid(e) == typeid(CryptoPP::InvalidCiphertext))
      return salvage.keyUnwrapped ? kDecryptedBodyDamaged : -3;
    return -1;
  }
}

}  // namespace quorvex
