/*
 * Runs the release check. update_check parses the built-in root key and version, creates the
 * updates folder and settles any earlier installation; only when that is settled does
 * release_check_step read the rollback floor and the installed agent, ask the backend, verify the
 * answer and hand an accepted release to install_release. Each failure along the way is one
 * update.log line and ends the step; an answer that offers nothing writes no line.
 */
#include "release_check/update_check.h"

#include "data_folder/data_root.h"
#include "platform/fs.h"
#include "release_check/release_record.h"
#include "signed_envelope/signed_envelope.h"
#include "update_staging/rollback_floor.h"
#include "update_staging/settle.h"
#include "update_staging/update_log.h"

namespace kvx::release_check {
namespace {

// What the package manager records of the agent; the agent's own version when it was not
// installed as a package.
Result<InstalledAgent> installed_agent(platform::PackageDatabase& packages, std::string_view own_version) {
  auto record = packages.record(update_staging::kPackageName);
  if (!record) return fail(record.error());
  // With no record, or one not present, the agent's own version counts as installed and as
  // complete.
  if (!*record || !(*record)->present()) {
    return InstalledAgent{.version = std::string(own_version), .complete = true};
  }
  return InstalledAgent{.version = (*record)->version, .complete = (*record)->complete()};
}

// Asks for a release and hands an accepted one over.
void release_check_step(const std::filesystem::path& updates, const std::filesystem::path& logs,
                        server_link::ServerLink& link, update_staging::Installer& installer,
                        const crypto::Ed25519PublicKey& root_key, const versions::Version& own_version) {
  const auto log = [&](std::string_view text) { update_staging::append_update_log(logs, link.clock, text); };
  auto floor = update_staging::read_rollback_floor(updates);
  // Without a readable floor no release is asked for, so a lost floor cannot admit an older
  // release.
  if (!floor) return log("rollback floor unreadable, no update: " + floor.error());
  auto installed = installed_agent(installer.packages, own_version.text());
  if (!installed) return log("package state unreadable, no update: " + installed.error());

  const ReleaseContext context{.now = link.clock.unix_nanoseconds(),
                               .installed = std::move(*installed),
                               .floor = *floor,
                               .order = [&](std::string_view a, std::string_view b) {
                                 return installer.packages.compare_versions(a, b);
                               }};
  auto answer = server_link::post_signed_json(link, kReleasePath, "{}");
  if (!answer) return log("update check failed: " + answer.error());

  auto verified = verify_release_answer(*answer, root_key, context);
  // Nothing offered: no line in update.log.
  if (!verified) return;
  if (!*verified) return log("release refused: " + verified->error());
  // Handed over only after every check passed; `retry` tells the installation it is the floor's
  // version again.
  update_staging::install_release(updates, logs, link, **verified, installer);
}

}  // namespace

update_staging::Settlement::State update_check(const std::filesystem::path& data_root, server_link::ServerLink& link,
                                               update_staging::Installer& installer, const ReleaseTrust& trust) {
  using State = update_staging::Settlement::State;
  const auto root_key = signed_envelope::root_key_from_hex(trust.root_key_hex);
  const auto own_version = versions::parse_version(trust.installed_version);
  // Without a trusted key no release could ever verify: nothing to check, nothing to log.
  if (!root_key || !own_version) return State::settled;

  const auto logs = data_folder::logs_folder(data_root);
  const auto updates = data_root / "updates";
  const auto log = [&](std::string_view text) { update_staging::append_update_log(logs, link.clock, text); };

  // Failure to create the folder is logged, and the check counts as settled so no installation is
  // looked at.
  if (auto created = platform::create_directories(updates); !created) {
    log("updates directory: " + created.error());
    return State::settled;
  }
  // What an earlier installation left is finished or reported before anything else is installed;
  // an unusable state is in update.log already.
  const auto settlement = update_staging::settle_installations(updates, logs, installer);
  if (settlement.state == State::deferred) log("update check deferred: " + settlement.deferred_because);
  // Deferred is logged here; any other state but settled was logged by the settlement and is
  // returned without asking the backend.
  if (settlement.state != State::settled) return settlement.state;
  release_check_step(updates, logs, link, installer, *root_key, *own_version);
  // Settled whatever the release step did, since its outcomes are already in update.log.
  return State::settled;
}

}  // namespace kvx::release_check
