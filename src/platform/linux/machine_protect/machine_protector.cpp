/*
 * Seals and opens blobs with AES-256-GCM under a key derived by HKDF-SHA256 from a 32-byte secret
 * file kept under the root folder. protect may create the folder and the secret when they are
 * missing; unprotect only reads them. blob_key loads and checks the secret once under a mutex and
 * then keeps only the derived key. A blob is a version byte, a random nonce, then ciphertext with
 * its tag. The caller's entropy goes into the associated data, so a blob opens only with the same
 * entropy it was sealed with.
 */
#include "platform/linux/machine_protect/machine_protector.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <optional>

#include "common/os_error.h"
#include "common/text.h"
#include "crypto/aes_gcm.h"
#include "crypto/hkdf.h"
#include "platform/linux/fd.h"
#include "platform/linux/private_folder.h"

namespace kvx::platform::os {
namespace {

// Blob: version byte, nonce, then the sealed text (ciphertext and tag).
constexpr std::uint8_t kBlobVersion = 0x01;
// Also the size limit passed to open_own_file, so a larger file is refused before anything is
// read.
constexpr std::size_t kSecretSize = 32;
constexpr std::string_view kKeyInfo = "kvx machine protect v1";
// The explicit length keeps the trailing NUL; a plain literal would stop before it. The NUL
// separates the prefix from the entropy that follows it.
constexpr std::string_view kAssociatedPrefix{"kvx-mp-v1\0", 10};
constexpr const char* kSecretName = "machine.secret";

std::unexpected<std::string> error_of(int code) { return fail(os_error_text(code)); }

std::string associated_data(std::string_view entropy) {
  std::string data(kAssociatedPrefix);
  data.append(entropy);
  return data;
}

// The secret's file must be a root-only regular file of exactly the secret's size.
Result<crypto::SecretBytes> read_secret(const std::filesystem::path& path) {
  auto file = open_own_file(AT_FDCWD, path.c_str(), kSecretSize);
  // A non-regular file or EFBIG becomes EINVAL, as does a file shorter than 32 bytes.
  if (!file) return error_of(file.error() == kNotRegularFile || file.error() == EFBIG ? EINVAL : file.error());
  if (file->size != kSecretSize) return error_of(EINVAL);
  struct stat st {};
  if (::fstat(file->fd.get(), &st) != 0) return error_of(errno);
  // The owner must be root and no group or other permission bits may be set; otherwise EACCES.
  if (st.st_uid != 0 || (st.st_mode & 077) != 0) return error_of(EACCES);
  crypto::SecretBytes secret(kSecretSize);
  if (auto read = read_exactly(file->fd.get(), secret.data(), secret.size()); !read) return error_of(read.error());
  return secret;
}

// Only ENOENT counts as missing. Any other lstat failure, such as EACCES, means blob_key will not
// create a secret.
bool missing(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The fsync on the folder makes the new link itself durable, not just the file's contents.
Status sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return error_of(errno);
  const Fd dir(fd);
  if (::fsync(fd) != 0) return error_of(errno);
  return {};
}

Status make_folder(const std::filesystem::path& root) {
  std::error_code ec;
  // Only the parents are made here; the root folder itself is left to make_folder_private.
  std::filesystem::create_directories(root.parent_path(), ec);
  if (ec) return error_of(ec.value());
  if (auto made = make_folder_private(root, true); !made) return error_of(made.error());
  return {};
}

// Writes a fresh secret under a unique temporary name and links it into place, so a reader never
// sees a partial secret and an existing secret is never replaced. Returns the secret now in place.
Result<crypto::SecretBytes> create_secret(const std::filesystem::path& root, Random& random) {
  if (auto made = make_folder(root); !made) return fail(made.error());
  crypto::SecretBytes secret(kSecretSize);
  if (auto filled = random.fill(secret); !filled) return fail(filled.error());
  // Eight random bytes give 16 hex digits in the temporary name, so concurrent creators use
  // different files. O_EXCL and O_NOFOLLOW refuse any file or link already at that name.
  std::array<std::uint8_t, 8> tag{};
  if (auto filled = random.fill(tag); !filled) return fail(filled.error());
  const auto temporary =
      root / (std::string(kSecretName) + "." +
              hex_lower(std::string_view(reinterpret_cast<const char*>(tag.data()), tag.size())) + ".tmp");
  const auto target = root / kSecretName;

  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return error_of(errno);
  Fd file(fd);
  const Status staged = [&]() -> Status {
    if (auto written = write_all(fd, crypto::view(secret)); !written) return written;
    // close is called explicitly so that a close error is caught. errno then comes from whichever
    // of fsync or close failed.
    if (::fsync(fd) != 0 || file.close() != 0) return error_of(errno);
    return {};
  }();
  int link_error = 0;
  // link fails with EEXIST when the target exists, whereas rename would replace it.
  if (staged && ::link(temporary.c_str(), target.c_str()) != 0) link_error = errno;
  ::unlink(temporary.c_str());
  if (!staged) return fail(staged.error());
  // The winner's secret is read back through read_secret and so gets the same checks.
  if (link_error == EEXIST) return read_secret(target);  // another process was first
  if (link_error != 0) return error_of(link_error);
  if (auto synced = sync_folder(root); !synced) return fail(synced.error());
  return secret;
}

class LinuxMachineProtector final : public MachineProtector {
 public:
  LinuxMachineProtector(std::filesystem::path root, Random& random) : root_(std::move(root)), random_(random) {}

  // Blob length is 1 + nonce size + the sealed size, which includes the tag. A sealing failure is
  // reported as EINVAL.
  Result<std::string> protect(std::string_view plain, std::string_view entropy) override {
    auto key = blob_key(true);
    if (!key) return fail(key.error());
    std::array<std::uint8_t, crypto::kGcmNonceSize> nonce{};
    if (auto filled = random_.fill(nonce); !filled) return fail(filled.error());
    const std::string_view nonce_bytes(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    auto sealed = crypto::aes_256_gcm_seal(crypto::view(**key), nonce_bytes, associated_data(entropy), plain);
    if (!sealed) return error_of(EINVAL);
    std::string blob;
    blob.reserve(1 + nonce.size() + sealed->size());
    blob.push_back(static_cast<char>(kBlobVersion));
    blob.append(nonce_bytes).append(*sealed);
    return blob;
  }

  std::optional<crypto::SecretBytes> unprotect(std::string_view blob, std::string_view entropy) override {
    // The shortest accepted blob holds an empty plaintext: version, nonce and tag only. A bad
    // blob, a wrong version and a missing key all give nullopt alike.
    if (blob.size() < 1 + crypto::kGcmNonceSize + crypto::kGcmTagSize) return std::nullopt;
    if (static_cast<std::uint8_t>(blob[0]) != kBlobVersion) return std::nullopt;
    auto key = blob_key(false);
    if (!key) return std::nullopt;
    return crypto::aes_256_gcm_open(crypto::view(**key), blob.substr(1, crypto::kGcmNonceSize),
                                    associated_data(entropy), blob.substr(1 + crypto::kGcmNonceSize));
  }

 private:
  // The secret is read (and checked) once; afterwards only its derived key stays in memory.
  Result<const crypto::SecretBytes*> blob_key(bool create) {
    // The lock makes concurrent first calls load the secret only once.
    const std::lock_guard lock(mutex_);
    if (!key_) {
      // The folder is checked before its secret is trusted; a missing folder reads as no secret.
      if (auto secured = make_folder_private(root_, false); !secured && secured.error() != ENOENT) {
        return error_of(secured.error());
      }
      auto secret = read_secret(root_ / kSecretName);
      // A secret is created only when the file is absent, so a file that exists but fails the
      // checks is never replaced.
      if (!secret && create && missing(root_ / kSecretName)) secret = create_secret(root_, random_);
      if (!secret) return fail(secret.error());
      // HKDF with an empty salt and the fixed info string. The key is kept; the secret is not.
      key_ = crypto::hkdf_sha256(crypto::view(*secret), {}, kKeyInfo, crypto::kAesKeySize);
    }
    // The pointer stays valid as long as the protector does, because key_ is never reset once set.
    return &*key_;
  }

  const std::filesystem::path root_;
  Random& random_;
  std::mutex mutex_;
  std::optional<crypto::SecretBytes> key_;
};

}  // namespace

std::unique_ptr<MachineProtector> make_machine_protector(const std::filesystem::path& root, Random& random) {
  return std::make_unique<LinuxMachineProtector>(root, random);
}

}  // namespace kvx::platform::os
