/*
 * Tests parsing and writing of consent records, and the per-scope store that keeps one record on
 * disk alongside a revision floor in a registry key. Parsing is checked against a table of texts,
 * and writing against the exact canonical text. The ConsentStoreFiles fixture builds stores over a
 * temp dir, a fake clock and a fake qword key. Its tests trace how a save raises the floor before
 * writing, how a load below the floor turns into a logged withdrawal, and how a failed write
 * leaves a waiting record that every store of the same file sees. A second fixture uses the real
 * registry to race loads and saves across threads.
 */
#include "consent_store/consent_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <thread>

#include "platform/linux/registry.h"
#include "support/fake_clock.h"
#include "support/fake_registry.h"
#include "support/temp_dir.h"

namespace kvx::consent_store {

// Failures show the record as its file form rather than as bytes.
void PrintTo(const ConsentRecord& record, std::ostream* out) { *out << serialize_consent_record(record); }

namespace {

// Canonical file form: sorted keys, no whitespace, revision and server_revision both 4. Several
// tests compare written files against it byte for byte, so any change to spacing or key order here
// breaks them.
constexpr const char* kValid =
    R"({"acknowledged":true,"decided_at":"2026-03-02T09:15:00Z","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":4,"server_revision":4})";

// A record is accepted only when every required key is present with the right type and both
// revisions are integers from 1 (revision) or 0 (server_revision) up to the 64-bit maximum.
// Surrounding whitespace, unknown keys, an empty policy_version and a free-form decided_at are
// allowed. Anything after the object, a fraction or exponent, a quoted number, null, or a string
// that is not valid UTF-8 is rejected.
TEST(ConsentRecordReading, StrictRules) {
  struct Case {
    std::string text;
    // True when parsing must give a value.
    bool record;
  };
  // The five-byte std::string constructor keeps the NUL and what follows it, where a plain char
  // pointer would stop at the NUL. The case 18446744073709551615 is the largest 64-bit unsigned
  // value and is accepted; one more overflows and is rejected.
  const Case cases[] = {
      {kValid, true},
      {"  \n{\"acknowledged\":false,\"decided_at\":\"x\",\"granted\":false,\"needs_reconfirm\":true,\"policy_version\":\"\","
       "\"revision\":1,\"server_revision\":0,\"extra\":[1]}\t",
       true},
      {"{}", false},
      {"\xEF\xBB\xBF" + std::string(kValid), false},  // a byte-order mark is no blank
      {std::string(kValid) + std::string("\0junk", 5), false},  // nor is a NUL the end of the text
      {"[]", false},
      {"", false},
      {"null", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":0,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":-2,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":3.0,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":1e3,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":"3","server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":18446744073709551616,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":18446744073709551615,"server_revision":18446744073709551615})", true},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":1,"server_revision":null})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":1})", false},
      {R"({"acknowledged":1,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":1,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":5,"granted":true,"needs_reconfirm":false,"policy_version":"2.1","revision":1,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":"true","needs_reconfirm":false,"policy_version":"2.1","revision":1,"server_revision":0})", false},
      {R"({"acknowledged":true,"decided_at":"t","granted":true,"needs_reconfirm":false,"policy_version":null,"revision":1,"server_revision":0})", false},
      {"{\"acknowledged\":true,\"decided_at\":\"\xff\",\"granted\":true,\"needs_reconfirm\":false,\"policy_version\":\"2\","
       "\"revision\":1,\"server_revision\":0}",
       false},
      {std::string(kValid) + " {}", false},
  };
  // Only presence is compared; the text is streamed so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(parse_consent_record(c.text).has_value(), c.record) << c.text;
}

// Reading kValid and writing it back must give the identical text, so the writer sorts keys and
// adds no spaces. Reading that output again must give an equal record.
TEST(ConsentRecordWriting, SortedCompactAndByteIdentical) {
  const auto record = parse_consent_record(kValid);
  ASSERT_TRUE(record);
  EXPECT_EQ(serialize_consent_record(*record), kValid);
  EXPECT_EQ(parse_consent_record(serialize_consent_record(*record)), record);
}

class ConsentStoreFiles : public ::testing::Test {
 protected:
  // Fixes the fake clock so time-stamped output is the same on every run.
  void SetUp() override { clock.set_unix_seconds(1772442900); }
  // Each call makes a new store value over the same dir, key and clock. Tests call it repeatedly,
  // so anything that must carry over between calls lives in the files, the key, or state shared by
  // stores of one file.
  ConsentStore store(ConsentScope scope = ConsentScope::Telemetry) {
    return make_consent_store(dir.path(), scope, key, clock);
  }
  // With both revisions 4 this equals the record kValid parses to, which several tests rely on.
  ConsentRecord granted(std::uint64_t revision, std::uint64_t server_revision) {
    return ConsentRecord{true, "2.1", "2026-03-02T09:15:00Z", revision, true, server_revision, false};
  }
  // Log of rollback conversions, kept beside the record file.
  std::string rollback_log() { return test::read_file(dir / "consent.rollback.log"); }

  test::TempDir dir;
  test::FakeClock clock;
  // The fake keeps values by name and counts writes; setting writable to false makes raises fail.
  std::shared_ptr<test::FakeQwordKey> key = std::make_shared<test::FakeQwordKey>();
};

// The scope alone picks the file name in the store's directory.
TEST_F(ConsentStoreFiles, FileNamesPerScope) {
  EXPECT_EQ(store(ConsentScope::Telemetry).path, dir / "consent.json");
  EXPECT_EQ(store(ConsentScope::CollectiveLearning).path, dir / "collective.json");
  EXPECT_EQ(store(ConsentScope::NetworkProbe).path, dir / "network_probe.json");
}

// A missing file is an empty result, not an error.
TEST_F(ConsentStoreFiles, NoFileIsNoRecord) { EXPECT_FALSE(load_consent_record(store())); }

// A save raises the scope's key to the record's revision and writes through consent.tmp, which is
// gone afterwards.
TEST_F(ConsentStoreFiles, SaveRaisesTheFloorAndWritesTheFileForm) {
  ASSERT_TRUE(save_consent_record(store(), granted(4, 4)));
  EXPECT_EQ(key->values["telemetry"], 4u);
  EXPECT_EQ(test::read_file(dir / "consent.json"), kValid);
  EXPECT_FALSE(std::filesystem::exists(dir / "consent.tmp"));
  // Saving at a revision equal to the floor again is allowed and rewrites the same bytes.
  ASSERT_TRUE(save_consent_record(store(), granted(4, 4)));
  EXPECT_EQ(test::read_file(dir / "consent.json"), kValid);
  EXPECT_EQ(load_consent_record(store()), granted(4, 4));
}

// Unknown keys are accepted on read but not kept, so the next save writes only the known ones.
TEST_F(ConsentStoreFiles, ExtraKeyIsDroppedAtTheNextSave) {
  std::string text = kValid;
  // Position 1 is just after the opening brace, so the extra key comes first.
  text.insert(1, R"("zz":1,)");
  test::write_file(dir / "consent.json", text);
  const auto record = load_consent_record(store());
  ASSERT_TRUE(record);
  ASSERT_TRUE(save_consent_record(store(), *record));
  EXPECT_EQ(test::read_file(dir / "consent.json"), kValid);
}

// Equal to the floor is not a rollback: no key write and no log.
TEST_F(ConsentStoreFiles, RevisionAtTheFloorIsTakenAsRead) {
  key->values["telemetry"] = 4;
  test::write_file(dir / "consent.json", kValid);
  EXPECT_EQ(load_consent_record(store()), granted(4, 4));
  EXPECT_EQ(key->writes, 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "consent.rollback.log"));
}

// The file is saved at revision 3 under floor 7, so the load converts it. The result is withdrawn
// and not acknowledged, with needs_reconfirm set and revision 8 (floor 7 + 1). Its server_revision
// is the larger of the old value and the floor: 2 gives 7, 11 stays 11.
TEST_F(ConsentStoreFiles, RollbackBecomesAStoredWithdrawal) {
  struct Case {
    std::uint64_t old_server_revision;
    std::uint64_t expected_server_revision;
  };
  for (const Case c : {Case{2, 7}, Case{11, 11}}) {
    key->values["telemetry"] = 7;
    // The save below the floor succeeds and leaves the key at 7; only the load reacts.
    ASSERT_TRUE(save_consent_record(store(), granted(3, c.old_server_revision)));
    // The log is cleared so each case sees only its own conversion line.
    std::filesystem::remove(dir / "consent.rollback.log");
    const auto loaded = load_consent_record(store());
    const ConsentRecord expected{false, "2.1", "2026-03-02T09:15:00Z", 8, false, c.expected_server_revision, true};
    EXPECT_EQ(loaded, expected);
    // The second load gives the same record without a new conversion, because the file now holds
    // revision 8, equal to the raised floor.
    EXPECT_EQ(load_consent_record(store()), expected) << "the conversion was stored";
    EXPECT_EQ(key->values["telemetry"], 8u);
    EXPECT_EQ(rollback_log(),
              "2026-03-02T09:15:00Z telemetry consent rollback detected: file revision 3 below floor 7, treated as "
              "withdrawn (stored)\n");
  }
}

// With the key read-only, the conversion is still returned but neither the file nor the key
// changes. Each load therefore converts again and logs again, giving two "(not stored)" lines for
// two loads.
TEST_F(ConsentStoreFiles, RollbackWithTheRegistryReadOnlyIsReturnedButNotStored) {
  key->values["telemetry"] = 7;
  test::write_file(dir / "consent.json", serialize_consent_record(granted(3, 2)));
  key->writable = false;
  const ConsentRecord expected{false, "2.1", "2026-03-02T09:15:00Z", 8, false, 7, true};
  EXPECT_EQ(load_consent_record(store()), expected);
  EXPECT_EQ(load_consent_record(store()), expected);
  EXPECT_EQ(test::read_file(dir / "consent.json"), serialize_consent_record(granted(3, 2)));
  const std::string line =
      "2026-03-02T09:15:00Z telemetry consent rollback detected: file revision 3 below floor 7, treated as withdrawn "
      "(not stored)\n";
  EXPECT_EQ(rollback_log(), line + line);
}

// A full data disk with a writable registry: a save raises the floor and then cannot write the
// file. The record waits: loads give it (a grant as not in effect) without raising the floor again,
// writing, or logging a rollback, even once there is space again; only storing the waiting record
// writes it, with its revision.
TEST_F(ConsentStoreFiles, AFailedWriteWaitsWithoutRaisingTheFloorAgain) {
  // A withdrawal at revision 9 over server revision 8.
  const ConsentRecord withdrawn{false, "2.1", "2026-03-02T09:15:00Z", 9, false, 8, false};
  // The conversion of revision 3 under floor 7: revision 8, server revision 7.
  const ConsentRecord reconfirm{false, "2.1", "2026-03-02T09:15:00Z", 8, false, 7, true};
  struct Case {
    const char* name;
    std::optional<ConsentRecord> failed_save;  // none: a rollback conversion whose save fails
    ConsentRecord shown;
    ConsentRecord stored;
    // Expected key value at the end of the case.
    std::uint64_t floor;
    const char* rollback_log;
  };
  const Case cases[] = {
      {"a withdrawal", withdrawn, withdrawn, withdrawn, 9, ""},
      {"a grant, shown as not in effect while unsaved", granted(9, 8),
       ConsentRecord{false, "2.1", "2026-03-02T09:15:00Z", 9, false, 8, false}, granted(9, 8), 9, ""},
      {"a rollback conversion", std::nullopt, reconfirm, reconfirm, 8,
       "2026-03-02T09:15:00Z telemetry consent rollback detected: file revision 3 below floor 7, treated as withdrawn "
       "(not stored)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers from the previous case would keep the disk "full" or add log lines.
    std::filesystem::remove_all(dir / "consent.tmp");
    std::filesystem::remove(dir / "consent.rollback.log");
    // The failed-save cases start at floor 8 with a record at 8, so nothing rolls back. The
    // conversion case starts at floor 7 with a record at 3, so the first load converts.
    key->values["telemetry"] = c.failed_save ? 8 : 7;
    const auto telemetry = store();
    const ConsentRecord before = granted(c.failed_save ? 8 : 3, c.failed_save ? 8 : 2);
    ASSERT_TRUE(save_consent_record(telemetry, before));
    std::filesystem::create_directories(dir / "consent.tmp" / "full");  // the write fails
    if (c.failed_save) {
      // The failed save has already raised the floor to the new revision before the write failed.
      ASSERT_FALSE(save_consent_record(telemetry, *c.failed_save));
    }
    // At most one more key write is allowed: the conversion case raises 7 to 8 on its first load,
    // and later loads must not raise again.
    const int writes = key->writes;
    for (int pass = 0; pass < 5; ++pass) EXPECT_EQ(load_consent_record(telemetry), c.shown);
    // The waiting record keeps the real decision even where load shows a grant as not in effect.
    EXPECT_EQ(waiting_consent_record(telemetry), c.stored);
    // Storing fails while the temp path is still blocked, and the record keeps waiting.
    EXPECT_FALSE(store_waiting_consent_record(telemetry));
    EXPECT_EQ(key->values["telemetry"], c.floor);
    EXPECT_LE(key->writes, writes + 1);

    std::filesystem::remove_all(dir / "consent.tmp");  // space again
    // Having space again is not enough: load still does not write, and the file keeps the earlier
    // record.
    EXPECT_EQ(load_consent_record(telemetry), c.shown);
    EXPECT_EQ(parse_consent_record(test::read_file(dir / "consent.json")), before);
    // Only an explicit store writes the waiting record, with its own revision, and returns it.
    EXPECT_EQ(store_waiting_consent_record(telemetry), c.stored);
    EXPECT_EQ(parse_consent_record(test::read_file(dir / "consent.json")), c.stored);
    EXPECT_FALSE(waiting_consent_record(telemetry));
    // Once stored, nothing waits, so a second store gives nothing.
    EXPECT_EQ(store_waiting_consent_record(telemetry), std::nullopt);
    EXPECT_EQ(load_consent_record(telemetry), c.stored);
    EXPECT_EQ(key->values["telemetry"], c.floor);
    // The conversion case logs exactly one line despite six loads, because later loads return the
    // waiting record instead of converting again.
    EXPECT_EQ(std::filesystem::exists(dir / "consent.rollback.log") ? rollback_log() : "", c.rollback_log);
  }
}

// A newer save ends the wait whether or not it is written: only the newest record waits.
TEST_F(ConsentStoreFiles, OnlyTheNewestFailedWriteWaits) {
  // Two failed saves in a row: each raises the floor (to 2, then 3), and the later one replaces
  // the earlier as the waiting record.
  const auto telemetry = store();
  ASSERT_TRUE(save_consent_record(telemetry, granted(1, 0)));
  std::filesystem::create_directories(dir / "consent.tmp" / "full");
  const ConsentRecord withdrawn{false, "2.1", "2026-03-02T09:15:00Z", 2, false, 1, false};
  ASSERT_FALSE(save_consent_record(telemetry, withdrawn));
  const ConsentRecord regranted{true, "2.2", "2026-03-02T09:16:00Z", 3, false, 2, false};
  ASSERT_FALSE(save_consent_record(telemetry, regranted));
  EXPECT_EQ(waiting_consent_record(telemetry), regranted);
  EXPECT_EQ(key->values["telemetry"], 3u);

  std::filesystem::remove_all(dir / "consent.tmp");
  const ConsentRecord last{false, "2.2", "2026-03-02T09:17:00Z", 4, false, 3, false};
  // A successful newer save clears the wait, so the re-grant at 3 is never written.
  ASSERT_TRUE(save_consent_record(telemetry, last));
  EXPECT_FALSE(waiting_consent_record(telemetry));
  EXPECT_EQ(store_waiting_consent_record(telemetry), std::nullopt);
  EXPECT_EQ(load_consent_record(telemetry), last);
}

// network_probe.json has three stores in the service, each made on its own: the loop's, the latency
// probe's and the pipe server's. A failed save through one is what every other one sees waiting, so
// no load through another converts the file and raises the floor again, and a grant is not lost.
TEST_F(ConsentStoreFiles, AFailedWriteIsRememberedForEveryStoreOfTheFile) {
  const ConsentRecord grant{true, "2.1", "2026-03-02T09:15:00Z", 9, true, 8, false};
  const ConsentRecord reconfirm{false, "2.1", "2026-03-02T09:15:00Z", 8, false, 7, true};
  struct Case {
    const char* name;
    std::optional<ConsentRecord> failed_save;  // none: a rollback conversion whose save fails
    ConsentRecord shown;
    ConsentRecord stored;
    std::uint64_t floor;
    std::size_t rollback_lines;
  };
  const Case cases[] = {
      {"a grant, shown as not in effect while unsaved", grant,
       ConsentRecord{false, "2.1", "2026-03-02T09:15:00Z", 9, false, 8, false}, grant, 9, 0},
      {"a rollback conversion", std::nullopt, reconfirm, reconfirm, 8, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir / "network_probe.tmp");
    std::filesystem::remove(dir / "network_probe.rollback.log");
    key->values["network_probe"] = c.failed_save ? 8 : 7;
    // Three separately made store values for the same file.
    const ConsentStore stores[] = {store(ConsentScope::NetworkProbe), store(ConsentScope::NetworkProbe),
                                   store(ConsentScope::NetworkProbe)};
    // Same start as the single-store test: floor 8 with a record at 8, or floor 7 with a record at
    // 3.
    ASSERT_TRUE(save_consent_record(stores[0], granted(c.failed_save ? 8 : 3, c.failed_save ? 8 : 2)));
    std::filesystem::create_directories(dir / "network_probe.tmp" / "full");  // the write fails
    if (c.failed_save) {
      ASSERT_FALSE(save_consent_record(stores[0], *c.failed_save));
    }
    for (int pass = 0; pass < 4; ++pass) {
      // Loading through stores[1] first means that, in the conversion case, a store other than the
      // one that saved does the conversion. The others must then see its waiting record rather
      // than converting again.
      for (const auto& one : {stores[1], stores[2], stores[0]}) EXPECT_EQ(load_consent_record(one), c.shown);
    }
    EXPECT_EQ(key->values["network_probe"], c.floor);

    std::filesystem::remove_all(dir / "network_probe.tmp");  // space again
    // The store that writes the waiting record is not the one whose save or load failed.
    EXPECT_EQ(store_waiting_consent_record(stores[2]), c.stored);
    EXPECT_EQ(parse_consent_record(test::read_file(dir / "network_probe.json")), c.stored);
    EXPECT_EQ(load_consent_record(stores[1]), c.stored);
    EXPECT_EQ(key->values["network_probe"], c.floor);
    const auto log = test::read_file(dir / "network_probe.rollback.log");
    // Zero log lines for the grant and one for the conversion, across twelve loads.
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.rollback_lines) << log;
  }
}

// A save below the floor succeeds and never lowers it, so 5 under 9 is written as is. The next
// load then converts it to revision 10 (9 + 1) with needs_reconfirm set and a log line.
TEST_F(ConsentStoreFiles, SavingBelowTheFloorKeepsTheFloorAndIsConvertedNextLoad) {
  key->values["network_probe"] = 9;
  auto probe = store(ConsentScope::NetworkProbe);
  ASSERT_TRUE(save_consent_record(probe, granted(5, 0)));
  EXPECT_EQ(key->values["network_probe"], 9u);
  const auto loaded = load_consent_record(probe);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->revision, 10u);
  EXPECT_TRUE(loaded->needs_reconfirm);
  EXPECT_TRUE(std::filesystem::exists(dir / "network_probe.rollback.log"));
}

// The raise from 1 to 2 fails on the read-only key and the save returns the key's error. The file
// keeps revision 1, because the raise comes before the write.
TEST_F(ConsentStoreFiles, FailedFloorRaiseLeavesTheFileUntouched) {
  ASSERT_TRUE(save_consent_record(store(), granted(1, 0)));
  key->writable = false;
  const auto saved = save_consent_record(store(), granted(2, 0));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), "Permission denied (os error 13)");
  EXPECT_EQ(load_consent_record(store()), granted(1, 0));
}

// Without a floor, the store neither checks nor raises, so revision 3 under a key value of 50
// loads unchanged.
TEST_F(ConsentStoreFiles, StoreWithoutFloorSkipsCheckAndRaise) {
  auto plain = store();
  plain.floor.reset();
  key->values["telemetry"] = 50;
  ASSERT_TRUE(save_consent_record(plain, granted(3, 0)));
  EXPECT_EQ(load_consent_record(plain), granted(3, 0));
  EXPECT_EQ(key->values["telemetry"], 50u);
}

// The service thread and the pipe thread each build their own store value for network_probe.json;
// the real registry is used because its raise is as slow as in production.
class ConsentStoreThreads : public ConsentStoreFiles {
 protected:
  // Built against the real registry key under the temp dir rather than the fake.
  ConsentStore probe_store() {
    return make_consent_store(dir.path(), ConsentScope::NetworkProbe, registry, clock);
  }
  std::shared_ptr<platform::QwordKey> registry = platform::os::open_qword_key(dir / "registry", "Consent");
};

// Each round sets the floor 2 higher: round 0 sets 7 and the conversion raises it to 8, round 1
// sets 9, and so on. The floor written each round is therefore always above the previous round's
// conversion.
TEST_F(ConsentStoreThreads, ConcurrentRollbackConversionIsDoneOnce) {
  for (std::uint64_t round = 0; round < 20; ++round) {
    const std::uint64_t floor = 7 + 2 * round;
    ASSERT_TRUE(registry->raise_qword("network_probe", floor));
    test::write_file(dir / "network_probe.json", serialize_consent_record(granted(3, 2)));
    std::filesystem::remove(dir / "network_probe.rollback.log");
    // The barrier releases both loads together so that their conversions overlap.
    std::optional<ConsentRecord> seen[2];
    std::barrier start(2);
    {
      // Both jthreads join at the end of the block, before the results are read.
      std::jthread a([&] { start.arrive_and_wait(); seen[0] = load_consent_record(probe_store()); });
      std::jthread b([&] { start.arrive_and_wait(); seen[1] = load_consent_record(probe_store()); });
    }
    // Both threads must see the same conversion, and the file, key and one log line must show it
    // happened once.
    const ConsentRecord expected{false, "2.1", "2026-03-02T09:15:00Z", floor + 1, false, floor, true};
    EXPECT_EQ(seen[0], expected);
    EXPECT_EQ(seen[1], expected);
    EXPECT_EQ(parse_consent_record(test::read_file(dir / "network_probe.json")), expected);
    EXPECT_EQ(registry->read_qword("network_probe"), floor + 1);
    const std::string log = test::read_file(dir / "network_probe.rollback.log");
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  }
}

TEST_F(ConsentStoreThreads, LoadDuringASaveNeverSeesARollback) {
  // A save raises the floor before it replaces the file; a load in between must wait for it.
  std::atomic<bool> saving = true;
  // Sixty saves, each raising the floor and then replacing the file, while the main thread loads
  // in a loop.
  std::jthread saver([&] {
    for (std::uint64_t revision = 1; revision <= 60; ++revision) {
      const auto saved = save_consent_record(probe_store(), granted(revision, 0));
      EXPECT_TRUE(saved) << saved.error();
    }
    saving = false;
  });
  while (saving) (void)load_consent_record(probe_store());
  saver.join();
  // No log means no load ever read a file revision below the floor already raised.
  EXPECT_FALSE(std::filesystem::exists(dir / "network_probe.rollback.log"));
  EXPECT_EQ(load_consent_record(probe_store()), granted(60, 0));
}

}  // namespace
}  // namespace kvx::consent_store
