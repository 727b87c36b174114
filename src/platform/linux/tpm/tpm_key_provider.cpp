/*
 * Keeps keys generated inside the TPM as wrapped blobs in files under a root-only keys folder, and
 * uses them for ECDSA P-256 signing and RSA-OAEP encryption and decryption. A provider opens a
 * session that holds one TPM connection, which is used to check keys on open and to create new
 * ones. Each key then opens its own connection for every operation, recreates the primary storage
 * key from a fixed template, loads its blob under that primary, and flushes both when done, so no
 * TPM object outlives a call. Every connection bounds both its set-up and each response wait in
 * time. Key files are created once, never replaced, and synced together with their folder.
 */
#include "platform/linux/tpm/tpm_key_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/fd.h"
#include "platform/linux/private_folder.h"
#include "platform/linux/tpm/tpm_key_file.h"

namespace kvx::platform::os {
namespace {

// Byte size of a P-256 coordinate, and of each half (r and s) of an ECDSA signature.
constexpr std::size_t kCoordinateSize = 32;
constexpr std::size_t kMaxNameLength = 64;

std::unexpected<KeyStatus> failed(KeyStatus status) { return std::unexpected(status); }
std::unexpected<KeyStatus> file_failure(int error) { return std::unexpected(key_file_status(error)); }

// Accepts only letters, digits, '.', '_' and '-', so a name cannot contain '/'. Since path_of
// appends ".tpmkey", every accepted name is a plain file name inside the keys folder; for example,
// ".." becomes "...tpmkey".
bool valid_key_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

// Output buffers the library allocates; freed with the library's own call.
template <class T>
struct EsysOut {
  T* value = nullptr;
  ~EsysOut() { Esys_Free(value); }
};

// A TCTI in front of the real one that gives each response a bounded wait: the library's
// synchronous calls pass "wait for ever", which on a TPM that stopped answering never ends (the
// kernel's device TCTI keeps to the wait it is given). After one time-out the connection is broken
// for good, so a late response cannot pass as the next one's.
struct TimedTcti {
  // This must stay the first member: context() and of() cast between the struct and the TCTI
  // context pointer, which relies on common sitting at offset zero.
  TSS2_TCTI_CONTEXT_COMMON_V2 common{};
  TSS2_TCTI_CONTEXT* inner = nullptr;
  std::int32_t timeout_ms = 0;
  // Set by the first response that does not arrive in time; after that, every transmit and receive
  // fails.
  bool broken = false;

  static TimedTcti* of(TSS2_TCTI_CONTEXT* context) { return reinterpret_cast<TimedTcti*>(context); }

  static TSS2_RC transmit(TSS2_TCTI_CONTEXT* context, size_t size, const std::uint8_t* command) {
    auto* self = of(context);
    if (self->broken) return TSS2_TCTI_RC_IO_ERROR;
    return Tss2_Tcti_Transmit(self->inner, size, command);
  }
  static TSS2_RC receive(TSS2_TCTI_CONTEXT* context, size_t* size, std::uint8_t* response, std::int32_t timeout) {
    auto* self = of(context);
    if (self->broken) return TSS2_TCTI_RC_IO_ERROR;
    // A negative timeout asks to wait for ever. Example with timeout_ms 5000: a caller's -1 or
    // 60000 waits 5000 ms under this limit, while a caller's 100 passes through unchanged, and a
    // TRY_AGAIN from it goes back to the caller, who chose the short wait.
    const bool bounded_here = timeout < 0 || timeout > self->timeout_ms;
    const TSS2_RC rc = Tss2_Tcti_Receive(self->inner, size, response, bounded_here ? self->timeout_ms : timeout);
    // TRY_AGAIN under this wrapper's own limit means the TPM did not answer in time, so the
    // connection is marked broken and the caller gets an I/O error instead of a retry.
    if (rc == TSS2_TCTI_RC_TRY_AGAIN && bounded_here) {
      self->broken = true;
      return TSS2_TCTI_RC_IO_ERROR;
    }
    return rc;
  }
  static void finalize(TSS2_TCTI_CONTEXT*) {}  // the inner TCTI is the connection's to finalize
  // The remaining entry points forward to the inner TCTI unchanged.
  static TSS2_RC cancel(TSS2_TCTI_CONTEXT* context) { return Tss2_Tcti_Cancel(of(context)->inner); }
  static TSS2_RC poll_handles(TSS2_TCTI_CONTEXT* context, TSS2_TCTI_POLL_HANDLE* handles, size_t* count) {
    return Tss2_Tcti_GetPollHandles(of(context)->inner, handles, count);
  }
  static TSS2_RC set_locality(TSS2_TCTI_CONTEXT* context, std::uint8_t locality) {
    return Tss2_Tcti_SetLocality(of(context)->inner, locality);
  }
  static TSS2_RC make_sticky(TSS2_TCTI_CONTEXT* context, TPM2_HANDLE* handle, std::uint8_t sticky) {
    return Tss2_Tcti_MakeSticky(of(context)->inner, handle, sticky);
  }

  TimedTcti(TSS2_TCTI_CONTEXT* wrapped, std::chrono::milliseconds timeout)
      : inner(wrapped), timeout_ms(static_cast<std::int32_t>(std::min<std::int64_t>(timeout.count(), INT32_MAX))) {
    common.v1.magic = 0x6b76782d74696d65ULL;  // "kvx-time"
    // Version 2 tells the library that the makeSticky entry below is present.
    common.v1.version = 2;
    common.v1.transmit = transmit;
    common.v1.receive = receive;
    common.v1.finalize = finalize;
    common.v1.cancel = cancel;
    common.v1.getPollHandles = poll_handles;
    common.v1.setLocality = set_locality;
    common.makeSticky = make_sticky;
  }
  TSS2_TCTI_CONTEXT* context() { return reinterpret_cast<TSS2_TCTI_CONTEXT*>(this); }
};

// The TCTI's own set-up may talk to the TPM (the simulator's control channel does) and has no
// time-out of its own. It runs on a thread of its own; past the time the caller gives up, and the
// thread, should the TPM ever answer, finalizes what it got.
TSS2_RC initialize_tcti(const std::string& connection, std::chrono::milliseconds timeout, TSS2_TCTI_CONTEXT** tcti) {
  // Shared between the caller and the loader thread through a shared_ptr, so it stays alive for
  // the thread even after the caller has returned.
  struct Attempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    TSS2_RC rc = TSS2_TCTI_RC_IO_ERROR;
    TSS2_TCTI_CONTEXT* context = nullptr;
  };
  auto attempt = std::make_shared<Attempt>();
  // The connection string is captured by value because the caller's string may be gone by the time
  // the thread runs.
  std::thread([attempt, connection] {
    TSS2_TCTI_CONTEXT* context = nullptr;
    const TSS2_RC rc = Tss2_TctiLdr_Initialize(connection.c_str(), &context);
    const std::lock_guard lock(attempt->mutex);
    // Whichever side takes the lock first decides the outcome. If the caller has already given up,
    // nobody will take the context, so the thread finalizes it itself.
    if (attempt->abandoned) {
      if (rc == TSS2_RC_SUCCESS) Tss2_TctiLdr_Finalize(&context);
      return;
    }
    attempt->done = true;
    attempt->rc = rc;
    attempt->context = rc == TSS2_RC_SUCCESS ? context : nullptr;
    attempt->finished.notify_one();
  }).detach();
  std::unique_lock lock(attempt->mutex);
  // The predicate covers a thread that finished before the wait began, as well as spurious
  // wake-ups.
  if (!attempt->finished.wait_for(lock, timeout, [&] { return attempt->done; })) {
    // Set while the lock is still held, at a point where done is false, so the thread is certain
    // to see it and clean up after itself.
    attempt->abandoned = true;
    return TSS2_TCTI_RC_IO_ERROR;
  }
  *tcti = attempt->context;
  return attempt->rc;
}

// One connection to the TPM for one call.
class Connection {
 public:
  explicit Connection(std::chrono::milliseconds timeout) : timeout_(timeout) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Teardown runs in reverse order of use: ESYS calls through the timed wrapper, and the wrapper
  // forwards to the inner TCTI, so the wrapper and then the inner TCTI go only after ESYS.
  ~Connection() {
    if (esys_ != nullptr) Esys_Finalize(&esys_);
    timed_.reset();
    if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
  }

  KeyResult<void> open(const std::string& connection) {
    if (const TSS2_RC rc = initialize_tcti(connection, timeout_, &tcti_); rc != TSS2_RC_SUCCESS) {
      // Cleared so that the destructor does not finalize a context that was never handed over.
      tcti_ = nullptr;
      return failed(rc);
    }
    // ESYS is given the timed wrapper rather than the raw TCTI, so every response wait made
    // through this connection is bounded.
    timed_ = std::make_unique<TimedTcti>(tcti_, timeout_);
    if (const TSS2_RC rc = Esys_Initialize(&esys_, timed_->context(), nullptr); rc != TSS2_RC_SUCCESS) {
      esys_ = nullptr;
      return failed(rc);
    }
    return {};
  }

  ESYS_CONTEXT* esys() const { return esys_; }

 private:
  std::chrono::milliseconds timeout_;
  TSS2_TCTI_CONTEXT* tcti_ = nullptr;
  std::unique_ptr<TimedTcti> timed_;
  ESYS_CONTEXT* esys_ = nullptr;
};

// A transient object, flushed when it goes: the resource manager allows only a few per process.
class Transient {
 public:
  Transient(ESYS_CONTEXT* esys, ESYS_TR handle) : esys_(esys), handle_(handle) {}
  Transient(const Transient&) = delete;
  Transient& operator=(const Transient&) = delete;
  ~Transient() { flush(); }
  ESYS_TR get() const { return handle_; }
  // Resets the handle after flushing, so an explicit flush followed by the destructor flushes only
  // once.
  void flush() {
    if (handle_ != ESYS_TR_NONE) Esys_FlushContext(esys_, handle_);
    handle_ = ESYS_TR_NONE;
  }

 private:
  ESYS_CONTEXT* esys_;
  ESYS_TR handle_;
};

// In TPM terms, fixedTPM and fixedParent keep the key from being duplicated out,
// sensitiveDataOrigin has the TPM generate the secret, userWithAuth allows use with the empty
// password, and noDA exempts the key from dictionary-attack lockout.
constexpr TPMA_OBJECT kKeyAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                       TPMA_OBJECT_NODA;

// The parent: a fixed ECC P-256 storage key template, so the owner seed always gives the same key.
TPM2B_PUBLIC primary_template() {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& area = in.publicArea;
  area.type = TPM2_ALG_ECC;
  area.nameAlg = TPM2_ALG_SHA256;
  // Restricted together with decrypt makes this a storage key that can act as a parent for other
  // keys.
  area.objectAttributes = kKeyAttributes | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
  area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
  area.parameters.eccDetail.symmetric.keyBits.aes = 128;
  area.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
  area.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
  area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
  area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  return in;
}

TPM2B_PUBLIC key_template(KeyKind kind) {
  TPM2B_PUBLIC in{};
  TPMT_PUBLIC& area = in.publicArea;
  area.nameAlg = TPM2_ALG_SHA256;
  // The ECC kind is a signing key fixed to ECDSA with SHA-256; any other kind gets an RSA 2048 key
  // fixed to OAEP with SHA-256.
  if (kind == KeyKind::ecdsa_p256) {
    area.type = TPM2_ALG_ECC;
    area.objectAttributes = kKeyAttributes | TPMA_OBJECT_SIGN_ENCRYPT;
    area.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.eccDetail.scheme.scheme = TPM2_ALG_ECDSA;
    area.parameters.eccDetail.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    area.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    area.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
  } else {
    area.type = TPM2_ALG_RSA;
    area.objectAttributes = kKeyAttributes | TPMA_OBJECT_DECRYPT;
    area.parameters.rsaDetail.symmetric.algorithm = TPM2_ALG_NULL;
    area.parameters.rsaDetail.scheme.scheme = TPM2_ALG_OAEP;
    area.parameters.rsaDetail.scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
    area.parameters.rsaDetail.keyBits = 2048;
    // In TPM terms, an exponent of 0 selects the default public exponent.
    area.parameters.rsaDetail.exponent = 0;
  }
  return in;
}

// Copies an RSA operand into the TPM's fixed buffer; false when it does not fit.
bool fill_rsa_buffer(TPM2B_PUBLIC_KEY_RSA& buffer, std::string_view bytes) {
  // Rejects operands longer than the TPM structure's buffer; an empty operand is accepted with
  // size 0.
  if (bytes.size() > sizeof(buffer.buffer)) return false;
  buffer.size = static_cast<std::uint16_t>(bytes.size());
  std::memcpy(buffer.buffer, bytes.data(), bytes.size());
  return true;
}

TPMT_RSA_DECRYPT oaep_sha256() {
  TPMT_RSA_DECRYPT scheme{};
  scheme.scheme = TPM2_ALG_OAEP;
  scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
  return scheme;
}

// Creates the primary under the owner hierarchy with the empty password, keeping only the handle.
// The creation outputs are released by EsysOut, and the caller must flush the handle, for instance
// by wrapping it in a Transient.
KeyResult<ESYS_TR> create_primary(ESYS_CONTEXT* esys) {
  const TPM2B_SENSITIVE_CREATE sensitive{};
  const TPM2B_PUBLIC in = primary_template();
  const TPM2B_DATA outside{};
  const TPML_PCR_SELECTION pcrs{};
  ESYS_TR primary = ESYS_TR_NONE;
  EsysOut<TPM2B_PUBLIC> out_public;
  EsysOut<TPM2B_CREATION_DATA> creation_data;
  EsysOut<TPM2B_DIGEST> creation_hash;
  EsysOut<TPMT_TK_CREATION> creation_ticket;
  const TSS2_RC rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                        &sensitive, &in, &outside, &pcrs, &primary, &out_public.value,
                                        &creation_data.value, &creation_hash.value, &creation_ticket.value);
  if (rc != TSS2_RC_SUCCESS) return failed(rc);
  return primary;
}

KeyResult<std::string> read_key_file(const std::filesystem::path& path) {
  // open_own_file caps the size at kMaxKeyFileSize. A missing file maps to kKeyMissing, while a
  // non-regular file or one that is too large maps to kKeyBadData.
  auto file = open_own_file(AT_FDCWD, path.c_str(), kMaxKeyFileSize);
  if (!file) {
    if (file.error() == ENOENT) return failed(kKeyMissing);
    if (file.error() == kNotRegularFile || file.error() == EFBIG) return failed(kKeyBadData);
    return file_failure(file.error());
  }
  std::string bytes(file->size, '\0');
  if (auto read = read_exactly(file->fd.get(), bytes.data(), bytes.size()); !read) {
    // An EINVAL from the read counts as a malformed file; any other error maps through
    // key_file_status.
    return read.error() == EINVAL ? failed(kKeyBadData) : file_failure(read.error());
  }
  return bytes;
}

// Syncing the folder makes a created or removed name survive a crash, not just the file's
// contents.
KeyResult<void> sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return file_failure(errno);
  const Fd dir(fd);
  if (::fsync(fd) != 0) return file_failure(errno);
  return {};
}

// Never replaces an existing file; a file left half-written is removed again.
KeyResult<void> write_new_key_file(const std::filesystem::path& path, const std::string& bytes) {
  // O_EXCL makes the open fail with EEXIST when the name already exists, and O_NOFOLLOW makes it
  // fail when the name is a symlink. The file is created readable and writable by its owner only.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return file_failure(errno);
  Fd file(fd);
  int error = 0;
  // Cleared so that a short write that sets no errno can be told apart; such a write is reported
  // as EIO.
  errno = 0;
  if (!write_all(fd, bytes)) {
    error = errno != 0 ? errno : EIO;
  } else if (::fsync(fd) != 0 || file.close() != 0) {
    error = errno;
  }
  if (error != 0) {
    ::unlink(path.c_str());
    return file_failure(error);
  }
  // Only after the folder is synced is the new file known to be durable.
  return sync_folder(path.parent_path());
}

// The platform folder and its keys folder are for root only, checked at every use; what lies above
// them exists already.
KeyResult<void> make_keys_folder(const std::filesystem::path& keys, bool create) {
  if (create) {
    std::error_code ec;
    // Creates the chain up to the parent of the platform folder; the two private folders
    // themselves are created or checked below.
    std::filesystem::create_directories(keys.parent_path().parent_path(), ec);
    if (ec) return file_failure(ec.value());
  }
  for (const auto& folder : {keys.parent_path(), keys}) {
    // When create is false, a folder that is missing means no keys exist, so ENOENT becomes
    // kKeyMissing.
    if (auto made = make_folder_private(folder, create); !made) {
      return made.error() == ENOENT ? failed(kKeyMissing) : file_failure(made.error());
    }
  }
  return {};
}

// Fits big-endian bytes into a fixed width. Example: 31 bytes in a width of 32 give one zero byte
// followed by the 31; 33 bytes drop the first byte and keep the last 32.
std::string left_padded(const std::uint8_t* bytes, std::size_t size, std::size_t width) {
  std::string out(width - std::min(size, width), '\0');
  out.append(reinterpret_cast<const char*>(bytes) + (size > width ? size - width : 0), std::min(size, width));
  return out;
}

// The public blob's size for this key: the P-256 form, or what a larger key would need.
std::size_t public_blob_size(const TPMT_PUBLIC& area) {
  if (area.type == TPM2_ALG_ECC) {
    return kEccPublicBlobHeader + area.unique.ecc.x.size + area.unique.ecc.y.size;
  }
  return kEccPublicBlobHeader + 4 + area.unique.rsa.size;
}

// Loads a stored key under a fresh primary, which is flushed right away.
KeyResult<std::unique_ptr<Transient>> load_stored(ESYS_CONTEXT* esys, const StoredKey& stored) {
  // Load succeeds only if the blob was wrapped by this TPM's primary, which the fixed template
  // recreates from the owner seed.
  auto primary_handle = create_primary(esys);
  if (!primary_handle) return failed(primary_handle.error());
  Transient primary(esys, *primary_handle);
  ESYS_TR handle = ESYS_TR_NONE;
  const TSS2_RC rc = Esys_Load(esys, primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                               &stored.private_area, &stored.public_area, &handle);
  if (rc != TSS2_RC_SUCCESS) return failed(rc);
  // The returned key owns its handle. The primary is flushed when this function returns, which the
  // loaded key does not need.
  return std::make_unique<Transient>(esys, handle);
}

class TpmKey final : public ProviderKey {
 public:
  TpmKey(std::string connection, std::chrono::milliseconds timeout, std::filesystem::path path, StoredKey stored)
      : connection_(std::move(connection)), timeout_(timeout), path_(std::move(path)), stored_(stored) {}

  KeyResult<std::string> export_ecc_public_blob(std::size_t capacity) override {
    const TPMT_PUBLIC& area = stored_.public_area.publicArea;
    // Capacity is checked before the key type, so a capacity that is too small yields
    // kKeyBufferTooSmall even for a non-P-256 key.
    if (public_blob_size(area) > capacity) return failed(kKeyBufferTooSmall);
    if (area.type != TPM2_ALG_ECC || area.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
        area.unique.ecc.x.size > kCoordinateSize || area.unique.ecc.y.size > kCoordinateSize) {
      return failed(kKeyBadData);
    }
    // "ECS1" and the coordinate size, both little-endian.
    std::string blob = {'E', 'C', 'S', '1', static_cast<char>(kCoordinateSize), 0, 0, 0};
    // Example: 32-byte coordinates give an 8-byte header plus 32 bytes of X and 32 bytes of Y, 72
    // bytes in all.
    blob.append(left_padded(area.unique.ecc.x.buffer, area.unique.ecc.x.size, kCoordinateSize));
    blob.append(left_padded(area.unique.ecc.y.buffer, area.unique.ecc.y.size, kCoordinateSize));
    return blob;
  }

  KeyResult<std::string> sign_hash(std::string_view digest, std::size_t capacity) override {
    // Only a 32-byte digest, the SHA-256 size, is accepted, to match the key's fixed ECDSA-SHA256
    // scheme.
    if (digest.size() != 32) return failed(kKeyInvalidParameter);
    if (capacity < 2 * kCoordinateSize) return failed(kKeyBufferTooSmall);
    // A fresh connection is opened for each operation. The key is declared after the connection,
    // so it is flushed before the connection is torn down.
    Connection connection(timeout_);
    auto key = load(connection);
    if (!key) return failed(key.error());
    TPM2B_DIGEST in{};
    in.size = static_cast<std::uint16_t>(digest.size());
    std::memcpy(in.buffer, digest.data(), digest.size());
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    // A null-hierarchy hash-check ticket lets an unrestricted key sign a digest the TPM did not
    // compute itself.
    validation.hierarchy = TPM2_RH_NULL;
    EsysOut<TPMT_SIGNATURE> signature;
    const TSS2_RC rc = Esys_Sign(connection.esys(), (*key)->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                 &in, &scheme, &validation, &signature.value);
    if (rc != TSS2_RC_SUCCESS) return failed(rc);
    if (signature.value->sigAlg != TPM2_ALG_ECDSA) return failed(kKeyBadData);
    const TPMS_SIGNATURE_ECC& ecc = signature.value->signature.ecdsa;
    if (ecc.signatureR.size > kCoordinateSize || ecc.signatureS.size > kCoordinateSize) return failed(kKeyBadData);
    // The result is r followed by s, each left-padded to 32 bytes, 64 bytes in all.
    return left_padded(ecc.signatureR.buffer, ecc.signatureR.size, kCoordinateSize) +
           left_padded(ecc.signatureS.buffer, ecc.signatureS.size, kCoordinateSize);
  }

  KeyResult<std::string> encrypt_oaep(std::string_view plain) override {
    TPM2B_PUBLIC_KEY_RSA message{};
    if (!fill_rsa_buffer(message, plain)) return failed(kKeyInvalidParameter);
    Connection connection(timeout_);
    auto key = load(connection);
    if (!key) return failed(key.error());
    const TPMT_RSA_DECRYPT scheme = oaep_sha256();
    const TPM2B_DATA label{};
    EsysOut<TPM2B_PUBLIC_KEY_RSA> out;
    // No authorization session is passed, because encryption uses only the public part of the key.
    const TSS2_RC rc = Esys_RSA_Encrypt(connection.esys(), (*key)->get(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                        &message, &scheme, &label, &out.value);
    // The input buffer held the plaintext, so it is wiped whether or not the call succeeded.
    crypto::wipe(message.buffer, sizeof(message.buffer));
    if (rc != TSS2_RC_SUCCESS) return failed(rc);
    return std::string(reinterpret_cast<const char*>(out.value->buffer), out.value->size);
  }

  KeyResult<crypto::SecretBytes> decrypt_oaep(std::string_view cipher) override {
    TPM2B_PUBLIC_KEY_RSA in{};
    if (!fill_rsa_buffer(in, cipher)) return failed(kKeyInvalidParameter);
    Connection connection(timeout_);
    auto key = load(connection);
    if (!key) return failed(key.error());
    const TPMT_RSA_DECRYPT scheme = oaep_sha256();
    const TPM2B_DATA label{};
    EsysOut<TPM2B_PUBLIC_KEY_RSA> out;
    const TSS2_RC rc = Esys_RSA_Decrypt(connection.esys(), (*key)->get(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &in, &scheme, &label, &out.value);
    if (rc != TSS2_RC_SUCCESS) return failed(rc);
    crypto::SecretBytes plain(out.value->buffer, out.value->buffer + out.value->size);
    // The library's buffer is wiped after the copy and before EsysOut frees it.
    crypto::wipe(out.value->buffer, sizeof(out.value->buffer));
    return plain;
  }

  KeyResult<void> set_access_rule(const AccessRule& rule) override {
    // The file is opened without following symlinks and then changed through its descriptor, so
    // owner and mode apply to the key file itself, never to a link target.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return file_failure(errno);
    const Fd file(fd);
    if (rule.set_owner_root && ::fchown(fd, 0, 0) != 0) return file_failure(errno);
    if (::fchmod(fd, rule.file_mode) != 0) return file_failure(errno);
    return {};
  }

  KeyResult<void> delete_key() override {
    // A file that is already gone counts as kKeyMissing; otherwise the folder is synced so the
    // removal persists.
    if (::unlink(path_.c_str()) != 0) return errno == ENOENT ? failed(kKeyMissing) : file_failure(errno);
    return sync_folder(path_.parent_path());
  }

 private:
  KeyResult<std::unique_ptr<Transient>> load(Connection& connection) {
    if (auto opened = connection.open(connection_); !opened) return failed(opened.error());
    // The returned key borrows the connection's ESYS context, so it must be destroyed before the
    // connection is.
    return load_stored(connection.esys(), stored_);
  }

  const std::string connection_;
  const std::chrono::milliseconds timeout_;
  const std::filesystem::path path_;
  const StoredKey stored_;
};

class TpmSession final : public KeyProviderSession {
 public:
  // Holds one connection for the whole session; it stays unopened until open() succeeds, which
  // TpmKeyProvider::open does before handing the session out.
  TpmSession(std::string connection, std::chrono::milliseconds timeout, std::filesystem::path keys)
      : connection_string_(std::move(connection)), timeout_(timeout), keys_(std::move(keys)), connection_(timeout) {}

  KeyResult<void> open() { return connection_.open(connection_string_); }

  KeyResult<std::unique_ptr<ProviderKey>> open_key(std::string_view name) override {
    // An invalid name is reported as a missing key when opening, but as kKeyInvalidParameter when
    // creating.
    if (!valid_key_name(name)) return failed(kKeyMissing);
    // Checks that the folders are root-only without creating them.
    if (auto secured = make_keys_folder(keys_, false); !secured) return failed(secured.error());
    const auto path = path_of(name);
    auto bytes = read_key_file(path);
    if (!bytes) return failed(bytes.error());
    auto stored = parse_key_file(*bytes);
    if (!stored) return failed(stored.error());
    // Loading proves the key belongs to this TPM before anyone relies on it.
    auto loaded = load_stored(connection_.esys(), *stored);
    if (!loaded) return failed(loaded.error());
    return std::make_unique<TpmKey>(connection_string_, timeout_, path, *stored);
  }

  KeyResult<std::unique_ptr<ProviderKey>> create_key(std::string_view name, KeyKind kind) override {
    if (!valid_key_name(name)) return failed(kKeyInvalidParameter);
    if (auto made = make_keys_folder(keys_, true); !made) return failed(made.error());
    auto primary_handle = create_primary(connection_.esys());
    if (!primary_handle) return failed(primary_handle.error());
    Transient primary(connection_.esys(), *primary_handle);

    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC in = key_template(kind);
    const TPM2B_DATA outside{};
    const TPML_PCR_SELECTION pcrs{};
    EsysOut<TPM2B_PRIVATE> out_private;
    EsysOut<TPM2B_PUBLIC> out_public;
    EsysOut<TPM2B_CREATION_DATA> creation_data;
    EsysOut<TPM2B_DIGEST> creation_hash;
    EsysOut<TPMT_TK_CREATION> creation_ticket;
    // Create only returns the wrapped blobs and loads nothing into the TPM, so a failed file write
    // later leaves no TPM object behind.
    const TSS2_RC rc = Esys_Create(connection_.esys(), primary.get(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                   &sensitive, &in, &outside, &pcrs, &out_private.value, &out_public.value,
                                   &creation_data.value, &creation_hash.value, &creation_ticket.value);
    // The primary is flushed at this point, before the file work, to free its transient slot; the
    // destructor's later flush then does nothing.
    primary.flush();
    if (rc != TSS2_RC_SUCCESS) return failed(rc);
    StoredKey stored;
    stored.public_area = *out_public.value;
    stored.private_area = *out_private.value;
    const auto path = path_of(name);
    // An existing file with the same name makes this fail, and the newly created key is discarded.
    if (auto written = write_new_key_file(path, key_file_bytes(stored)); !written) return failed(written.error());
    return std::make_unique<TpmKey>(connection_string_, timeout_, path, stored);
  }

 private:
  std::filesystem::path path_of(std::string_view name) const { return keys_ / (std::string(name) + ".tpmkey"); }

  const std::string connection_string_;
  const std::chrono::milliseconds timeout_;
  const std::filesystem::path keys_;
  Connection connection_;
};

class TpmKeyProvider final : public KeyProvider {
 public:
  // Keys live in the "keys" folder under the root, which the session keeps private.
  TpmKeyProvider(std::string connection, std::chrono::milliseconds timeout, std::filesystem::path root)
      : connection_(std::move(connection)), timeout_(timeout), keys_(std::move(root) / "keys") {}

  KeyResult<std::unique_ptr<KeyProviderSession>> open() override {
    auto session = std::make_unique<TpmSession>(connection_, timeout_, keys_);
    if (auto opened = session->open(); !opened) return failed(opened.error());
    return session;
  }

 private:
  const std::string connection_;
  const std::chrono::milliseconds timeout_;
  const std::filesystem::path keys_;
};

}  // namespace

std::unique_ptr<KeyProvider> make_tpm_key_provider(std::string connection, std::filesystem::path root,
                                                   std::chrono::milliseconds response_timeout) {
  // The library writes its log to the console's standard error, which is observable output.
  static std::once_flag silenced;
  // "all+NONE" turns off logging for every library module. call_once sets it only once per
  // process, before any provider is made.
  std::call_once(silenced, [] { ::setenv("TSS2_LOG", "all+NONE", 1); });
  return std::make_unique<TpmKeyProvider>(std::move(connection), response_timeout, std::move(root));
}

}  // namespace kvx::platform::os
