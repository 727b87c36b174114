/*
 * Tests the encrypted model store: write_model_file encrypts plain bytes into the models folder
 * under "<id>-<version>.onnx" and returns a descriptor with the digest, open_model_blob decrypts a
 * file given that descriptor, and a JSON state file records the active and previous models and the
 * floor last_accepted. install_model and fall_back_to_previous move models between the active and
 * previous slots and delete files no longer named. Each stored file holds its data key wrapped
 * either by the TPM key provider or, when no TPM can be reached, by the machine protector.
 * StoreWithoutTpm uses an unreachable TPM connection and StoreWithTpm a software TPM, so both
 * wrapping paths are exercised.
 */
#include "model_store/model_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "data_folder/log_files.h"
#include "model_store/model_keys.h"
#include "platform/linux/machine_protect/machine_protector.h"
#include "platform/linux/random.h"
#include "platform/linux/tpm/tpm_key_provider.h"
#include "support/fake_random.h"
#include "support/temp_dir.h"
#include "swtpm_support/swtpm.h"

namespace kvx::model_store {
namespace {

namespace fs = std::filesystem;

// Version used for written models, so the default file name is m-1.4.0.onnx.
const versions::Version kVersion{1, 4, 0};
// 51 bytes, used in the file size checks.
constexpr std::string_view kPlain = "not really onnx, but the store does not look inside";

// Reads a whole file as raw bytes.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces a file's contents, used to plant damaged or crafted files.
void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string text_of(const crypto::SecretBytes& bytes) { return std::string(crypto::view(bytes)); }

// Base fixture: a temporary directory with the model root at dir_/model, whose models folder is
// created before each test.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::create_directories(models_folder(root()))); }
  fs::path root() const { return dir_ / "model"; }

  // Writes kPlain under identifier "m"; on failure it records the error and returns an empty
  // descriptor so the test fails without crashing.
  ModelDescriptor write(const ModelStore& store, std::string_view plain = kPlain) {
    auto descriptor = write_model_file(store, "m", kVersion, plain, platform::os::system_random());
    EXPECT_TRUE(descriptor) << descriptor.error().text;
    return descriptor.value_or(ModelDescriptor{});
  }

  // Declared before protector_ because members initialise in declaration order and protector_'s
  // folder is built from dir_.
  test::TempDir dir_;
  std::unique_ptr<platform::MachineProtector> protector_ =
      platform::os::make_machine_protector(dir_ / "platform", platform::os::system_random());
};

// The TPM connection never answers, so keys are wrapped by the machine protector.
class StoreWithoutTpm : public StoreFixture {
 protected:
  std::unique_ptr<platform::KeyProvider> provider_ =
      platform::os::make_tpm_key_provider(test::unreachable_tpm_connection(), dir_ / "platform");
  // Declared after provider_, which it uses.
  ModelStore store_ = new_model_store(root(), *provider_, *protector_);
};

TEST_F(StoreWithoutTpm, WrittenModelOpensWithItsDescriptor) {
  const auto descriptor = write(store_);
  EXPECT_EQ(descriptor.file, "m-1.4.0.onnx");
  EXPECT_EQ(descriptor.version, kVersion);
  EXPECT_EQ(descriptor.sha256.size(), 64u);
  const auto file = read_file(models_folder(root()) / descriptor.file);
  ASSERT_TRUE(file.starts_with("KVXM1"));
  // Bytes 5 and 6 hold the wrapped key's length, high byte first.
  const std::size_t wrapped = static_cast<std::uint8_t>(file[5]) << 8 | static_cast<std::uint8_t>(file[6]);
  // The file is 7 header bytes, the wrapped key, 12 more bytes, the ciphertext and a 16-byte tag:
  // with a 260-byte TPM-wrapped key and kPlain that is 19 + 260 + 51 + 16 = 346 bytes.
  EXPECT_EQ(file.size(), 19 + wrapped + kPlain.size() + 16);
  EXPECT_FALSE(file.substr(7).starts_with("TPM1"));  // without a TPM the key is machine-protected
  auto plain = open_model_blob(store_, descriptor);
  ASSERT_TRUE(plain);
  EXPECT_EQ(text_of(*plain), kPlain);
}

// A 32-byte key wrapped with the machine protector unwraps to the same bytes.
TEST_F(StoreWithoutTpm, MachineProtectedKeyRoundTrips) {
  const std::string key(32, '\x5a');
  auto wrapped = wrap_model_dek(*provider_, *protector_, key);
  ASSERT_TRUE(wrapped) << wrapped.error();
  auto unwrapped = unwrap_model_dek(*provider_, *protector_, *wrapped);
  ASSERT_TRUE(unwrapped) << unwrapped.error();
  EXPECT_EQ(text_of(*unwrapped), key);
  // Another machine secret cannot open it.
  auto other = platform::os::make_machine_protector(dir_ / "other", platform::os::system_random());
  (void)other->protect("x", "y");
  // A protector with its own folder dir_/other cannot unwrap the key.
  EXPECT_EQ(unwrap_model_dek(*provider_, *other, *wrapped).error(),
            "DPAPI unprotect failed (wrong machine, entropy or tampered file)");
}

// Every damaged file, wrong name or wrong digest is simply a model that does not open.
TEST_F(StoreWithoutTpm, DamagedFilesDoNotOpen) {
  const auto good = write(store_);
  const auto file = read_file(models_folder(root()) / good.file);
  // Wrapped-key length, used below to cut the file short at exact offsets.
  const std::size_t wrapped = static_cast<std::uint8_t>(file[5]) << 8 | static_cast<std::uint8_t>(file[6]);
  // An upper-case copy of the digest, to show the digest comparison is exact.
  std::string upper = good.sha256;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* what;
    std::string bytes;
    std::string name;
    std::string sha256;
  };
  std::string bad_magic = file;
  // Byte 4 is the last byte of the magic "KVXM1".
  bad_magic[4] = '2';
  std::string flipped = file;
  // Flips the low bit of the last byte, which lies in the tag.
  flipped.back() = static_cast<char>(flipped.back() ^ 1);
  // The two truncation cases sit either side of the header: 19 + wrapped bytes leave an empty
  // ciphertext, one byte fewer cuts into the nonce.
  const Case cases[] = {
      {"bad fifth magic byte", bad_magic, "m-1.4.0.onnx", good.sha256},
      {"empty ciphertext", file.substr(0, 19 + wrapped), "m-1.4.0.onnx", good.sha256},
      {"shorter than its key and nonce", file.substr(0, 18 + wrapped), "m-1.4.0.onnx", good.sha256},
      {"only the magic", "KVXM1", "m-1.4.0.onnx", good.sha256},
      {"altered tag", flipped, "m-1.4.0.onnx", good.sha256},
      {"copied to another name", file, "m-2.0.0.onnx", good.sha256},
      {"upper-case digest", file, "m-1.4.0.onnx", upper},
      {"missing file", "", "", good.sha256},
  };
  for (const auto& c : cases) {
    // The absent-file case writes nothing and opens "absent.onnx" instead.
    if (!c.name.empty()) write_file(models_folder(root()) / c.name, c.bytes);
    EXPECT_FALSE(open_model_blob(store_, ModelDescriptor{c.name.empty() ? "absent.onnx" : c.name, kVersion, c.sha256}))
        << c.what;
    // Restores the good file after every case, since several cases overwrite it.
    write_file(models_folder(root()) / good.file, file);
  }
  // The good descriptor still opens, so every earlier failure came from its case alone.
  EXPECT_TRUE(open_model_blob(store_, good));
}

// Checks the exact JSON written and that fields are read one by one, a bad field dropping only
// itself.
TEST_F(StoreWithoutTpm, StateIsWrittenSortedAndReadFieldByField) {
  const ModelDescriptor active{"m-1.4.0.onnx", kVersion, std::string(64, 'a')};
  ASSERT_TRUE(save_model_state(root(), ModelState{active, std::nullopt, kVersion}));
  // Members are written in sorted key order, and an empty previous is written as null.
  EXPECT_EQ(read_file(state_path(root())),
            R"({"active":{"file":"m-1.4.0.onnx","sha256":")" + std::string(64, 'a') +
                R"(","version":"1.4.0"},"last_accepted":"1.4.0","previous":null})");
  // A successful save leaves no state.tmp behind.
  EXPECT_FALSE(fs::exists(root() / "state.tmp"));
  EXPECT_EQ(load_model_state(root()), (ModelState{active, std::nullopt, kVersion}));

  const std::string previous = R"({"file":"p-1.0.0.onnx","sha256":"x","version":"1.0.0"})";
  struct Case {
    std::string active_file;
    std::string last_accepted;
  };
  // The raw strings are JSON text, so "..\\x.onnx" decodes to ..\x.onnx and "a\\\\b" to a\\b. Each
  // file name holds "/", "\" or "..", and each last_accepted is not a three-part version string.
  const Case cases[] = {{R"(..\\x.onnx)", R"("1.2")"}, {"a/b.onnx", "5"}, {"x..onnx", "null"}, {"a\\\\b", "[]"}};
  for (const auto& c : cases) {
    write_file(state_path(root()), R"({"active":{"file":")" + c.active_file +
                                       R"(","sha256":"x","version":"1.0.0"},"previous":)" + previous +
                                       R"(,"last_accepted":)" + c.last_accepted + "}");
    const auto state = load_model_state(root());
    // A bad active entry and a bad floor are each dropped, while the valid previous entry is still
    // loaded.
    EXPECT_FALSE(state.active) << c.active_file;
    ASSERT_TRUE(state.previous) << c.active_file;
    EXPECT_EQ(state.previous->file, "p-1.0.0.onnx");
    EXPECT_FALSE(state.last_accepted) << c.last_accepted;
  }
  // Empty text, non-JSON, a JSON array and an object behind a UTF-8 byte-order mark each load as
  // an empty state.
  for (const char* text : {"", "not json", "[]", "\xEF\xBB\xBF{}"}) {
    write_file(state_path(root()), text);
    EXPECT_EQ(load_model_state(root()), ModelState{}) << text;
  }
}

TEST_F(StoreWithoutTpm, InstallKeepsTheOldActiveModelAndDeletesTheFileNoLongerNamed) {
  // Each install starts from the state on disk, as the sync does.
  auto install = [&](versions::Version version, std::string_view plain) {
    auto installed = install_model(store_, load_model_state(root()), "m", version, plain, platform::os::system_random());
    EXPECT_TRUE(installed) << installed.error().text;
    return installed.value_or(ModelState{});
  };
  const auto first = install({1, 0, 0}, "one");
  EXPECT_EQ(first.previous, std::nullopt);
  install({1, 1, 0}, "two");
  const auto third = install({1, 2, 0}, "three");
  const auto state = load_model_state(root());
  EXPECT_EQ(state, third);
  ASSERT_TRUE(state.active && state.previous);
  EXPECT_EQ(state.active->file, "m-1.2.0.onnx");
  EXPECT_EQ(state.previous->file, "m-1.1.0.onnx");
  EXPECT_EQ(state.last_accepted, (versions::Version{1, 2, 0}));
  // The previous model still decrypts after being moved out of the active slot.
  EXPECT_EQ(text_of(*open_model_blob(store_, *state.previous)), "two");
  // The first model's file is deleted once neither slot names it.
  EXPECT_FALSE(fs::exists(models_folder(root()) / "m-1.0.0.onnx"));
}

// Falling back makes the previous model active, leaves no previous, and keeps the floor at 2.0.0.
TEST_F(StoreWithoutTpm, FallbackDeletesTheFailedActiveFileUnlessThePreviousUsesIt) {
  struct Case {
    const char* name;
    bool same_file;
  } cases[] = {{"own file", false}, {"the previous one's file", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes a fresh m-1.4.0.onnx to serve as the previous model.
    const auto previous = write(store_);
    // In the shared-file case the active descriptor names the previous model's file, which must
    // survive the fallback.
    ModelDescriptor active{c.same_file ? previous.file : "m-2.0.0.onnx", {2, 0, 0}, previous.sha256};
    if (!c.same_file) write_file(models_folder(root()) / active.file, "KVXM1damaged");
    const ModelState state{active, previous, versions::Version{2, 0, 0}};
    ASSERT_TRUE(save_model_state(root(), state));
    ASSERT_TRUE(fall_back_to_previous(store_, state));
    EXPECT_EQ(load_model_state(root()), (ModelState{previous, std::nullopt, versions::Version{2, 0, 0}}));
    EXPECT_EQ(fs::exists(models_folder(root()) / active.file), c.same_file);
    EXPECT_TRUE(open_model_blob(store_, previous));
  }
}

// StoreFailure::Kind separates OS errors from other failed steps, each with its own text.
TEST_F(StoreWithoutTpm, FailuresTellAWriteErrorFromAnotherStep) {
  test::FakeRandom no_random;
  no_random.failure = "no entropy";
  auto written = write_model_file(store_, "m", kVersion, kPlain, no_random);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreFailure::Kind::other);
  EXPECT_EQ(written.error().text, "random key");

  // Without the models folder, the file write fails with an OS error.
  fs::remove_all(models_folder(root()));
  written = write_model_file(store_, "m", kVersion, kPlain, platform::os::system_random());
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, StoreFailure::Kind::os);
  EXPECT_EQ(written.error().text, "No such file or directory (os error 2)");
}

// Identifiers holding "..", "/" or "\" are refused before anything is written.
TEST_F(StoreWithoutTpm, IdentifierThatWouldLeaveTheFolderIsRefused) {
  for (const char* identifier : {"../m", "a/b", "a\\b", "m.."}) {
    auto written = write_model_file(store_, identifier, kVersion, kPlain, platform::os::system_random());
    ASSERT_FALSE(written) << identifier;
    EXPECT_EQ(written.error().text, "invalid model identifier");
  }
}

// Opening creates the whole path down to the models folder; a regular file in that path fails with
// the OS error text.
TEST_F(StoreWithoutTpm, OpeningCreatesTheModelsFolder) {
  auto store = open_model_store(dir_ / "data" / "model", *provider_, *protector_);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "data" / "model" / "models"));
  write_file(dir_ / "blocked", "");
  EXPECT_EQ(open_model_store(dir_ / "blocked" / "model", *provider_, *protector_).error(), "Not a directory (os error 20)");
}

// Uses a software TPM, declared before provider_ because provider_ is built from its connection.
class StoreWithTpm : public StoreFixture {
 protected:
  test::Swtpm tpm_;
  std::unique_ptr<platform::KeyProvider> provider_ =
      platform::os::make_tpm_key_provider(tpm_.connection(), dir_ / "platform");
  ModelStore store_ = new_model_store(root(), *provider_, *protector_);
};

TEST_F(StoreWithTpm, KeyIsWrappedByThePlatformKey) {
  const std::string key(32, '\x11');
  auto wrapped = wrap_model_dek(*provider_, *protector_, key);
  ASSERT_TRUE(wrapped) << wrapped.error();
  // A TPM-wrapped key starts with "TPM1" and is 260 bytes.
  EXPECT_TRUE(wrapped->starts_with("TPM1"));
  EXPECT_EQ(wrapped->size(), 260u);
  EXPECT_EQ(text_of(*unwrap_model_dek(*provider_, *protector_, *wrapped)), key);

  const auto descriptor = write(store_);
  // The wrapped key starts at byte 7 of the file, right after the magic and the length.
  EXPECT_EQ(read_file(models_folder(root()) / descriptor.file).substr(7, 4), "TPM1");
  EXPECT_EQ(text_of(*open_model_blob(store_, descriptor)), kPlain);
}

// A platform-wrapped key needs that platform key: without it the file is lost, never reopened
// through machine protection.
TEST_F(StoreWithTpm, PlatformWrappedKeyWithoutTheTpmDoesNotFallBack) {
  const auto descriptor = write(store_);
  // A provider on the same platform folder but with an unreachable TPM.
  auto gone = platform::os::make_tpm_key_provider(test::unreachable_tpm_connection(), dir_ / "platform");
  auto store = new_model_store(root(), *gone, *protector_);
  EXPECT_FALSE(open_model_blob(store, descriptor));
  const auto file = read_file(models_folder(root()) / descriptor.file);
  // Bytes 7 to 266 are the 260-byte TPM-wrapped key.
  auto unwrapped = unwrap_model_dek(*gone, *protector_, file.substr(7, 260));
  ASSERT_FALSE(unwrapped);
  EXPECT_TRUE(unwrapped.error().starts_with("open platform provider: 0x")) << unwrapped.error();

  // The key deleted from a working TPM: the same.
  auto fresh = platform::os::make_tpm_key_provider(tpm_.connection(), dir_ / "fresh");
  unwrapped = unwrap_model_dek(*fresh, *protector_, file.substr(7, 260));
  ASSERT_FALSE(unwrapped);
  EXPECT_TRUE(unwrapped.error().starts_with("open platform key: 0x")) << unwrapped.error();
}

}  // namespace
}  // namespace kvx::model_store
