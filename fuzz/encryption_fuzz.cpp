// The five encryption lines and the master-key unwrap.
//
// The first input byte picks a mode. Even: the rest is read as the five
// encryption lines, and the master-key blob they carry is unwrapped with a
// fixed password. Odd: the rest is a master-key record in plain text, which
// the target encrypts with a fixed user key before unwrapping it, so that the
// record's length and field checks see arbitrary bytes too (a mutated
// ciphertext almost never decrypts to a well-padded record).
#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>

#include <exception>
#include <sstream>
#include <string>

#include "crypto/backup_decrypt.h"
#include "crypto/key_derivation.h"
#include "fuzz_support.h"

namespace {

// Key derivation costs time linear in the rounds; a mutated rounds line of
// millions would make every input a timeout. The unwrap does not depend on
// the count, so it is capped here (a negative count is a huge one once
// converted).
constexpr std::int32_t kMaxRounds = 64;
const std::string kPassword = "fuzz";

// The user key as the exported extraction derives it: the password's bytes as they are.
CryptoPP::SecByteBlock UserKey(const quorvex::BackupEncryptionInfo& info) {
  return quorvex::crypto::DeriveUserKey(kPassword, info.userSalt, info.iterations,
                                        quorvex::crypto::KeyForm::Utf8);
}

void CheckUnwrapped(int result, const quorvex::MasterKey& key) {
  if (result == 0 && (key.key.size() != 32 || key.iv.size() != 16)) {
    quorvex::fuzz::Fail("unwrap returned 0 with a key of the wrong size");
  }
  if (result != 0 && result != -3) {
    quorvex::fuzz::Fail("unexpected unwrap result " + std::to_string(result));
  }
}

void FromLines(const std::string& bytes) {
  std::istringstream in(bytes);
  quorvex::BackupEncryptionInfo info;
  try {
    const std::int64_t body = quorvex::GetBackupEncryptionInfo(in, 0, info);
    if (body > static_cast<std::int64_t>(bytes.size())) quorvex::fuzz::Fail("body past the end");
    if (info.iterations < 0 || info.iterations > kMaxRounds) info.iterations = kMaxRounds;
    const CryptoPP::SecByteBlock userKey = UserKey(info);
    quorvex::MasterKey key;
    CheckUnwrapped(quorvex::UnwrapMasterKey(userKey, info, key), key);
  } catch (const std::exception&) {
    // Lines that cannot be read or converted, and ciphertext that the
    // cipher refuses, are reported as exceptions by contract.
  }
}

void FromRecord(const std::string& record) {
  quorvex::BackupEncryptionInfo info;
  info.userSalt.assign(64, 0x5a);
  info.iterations = 1;
  info.userIv.assign(16, 0xa5);
  const CryptoPP::SecByteBlock userKey = UserKey(info);
  CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption enc(userKey, userKey.size(), info.userIv.data());
  std::string blob;
  CryptoPP::StringSource(
      record, true, new CryptoPP::StreamTransformationFilter(enc, new CryptoPP::StringSink(blob)));
  info.masterKeyBlob.assign(blob.begin(), blob.end());
  quorvex::MasterKey key;
  int result = -1;
  try {
    result = quorvex::UnwrapMasterKey(userKey, info, key);
  } catch (const std::exception& e) {
    quorvex::fuzz::Fail(std::string("a well-padded record raised: ") + e.what());
  }
  CheckUnwrapped(result, key);
  const bool wellFormed =
      record.size() == 83 && record[0] == 16 && record[17] == 32 && record[50] == 32;
  if ((result == 0) != wellFormed) quorvex::fuzz::Fail("unwrap disagrees on the record's form");
  if (result == 0 && (std::string(key.iv.begin(), key.iv.end()) != record.substr(1, 16) ||
                      std::string(key.key.begin(), key.key.end()) != record.substr(18, 32))) {
    quorvex::fuzz::Fail("unwrapped key differs from the record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FromLines(rest);
  } else {
    FromRecord(rest);
  }
  return 0;
}
