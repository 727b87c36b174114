#include "release_check/update_check.h"

#include "data_folder/data_root.h"
#include "platform/fs.h"
#include "release_check/release_record.h"
#include "signed_envelope/signed_envelope.h"
#include "update_staging/rollback_floor.h"
#include "update_staging/update_log.h"

namespace kvx::release_check {

void update_check(const std::filesystem::path& data_root, server_link::ServerLink& link,
                  update_staging::Installer& installer, const ReleaseTrust& trust) {
  const auto root_key = signed_envelope::root_key_from_hex(trust.root_key_hex);
  const auto installed = versions::parse_version(trust.installed_version);
  // Without a trusted key no release could ever verify: nothing to check, nothing to log.
  if (!root_key || !installed) return;

  const auto logs = data_folder::logs_folder(data_root);
  const auto updates = data_root / "updates";
  const auto log = [&](std::string_view text) { update_staging::append_update_log(logs, link.clock, text); };

  if (auto created = platform::create_directories(updates); !created) {
    return log("updates directory: " + created.error());
  }
  auto floor = update_staging::read_rollback_floor(updates);
  if (!floor) return log("rollback floor unreadable, no update: " + floor.error());

  const ReleaseContext context{.now = link.clock.unix_nanoseconds(), .installed = *installed, .floor = *floor};
  auto answer = server_link::post_signed_json(link, kReleasePath, "{}");
  if (!answer) return log("update check failed: " + answer.error());

  auto verified = verify_release_answer(*answer, *root_key, context);
  if (!verified) return;
  if (!*verified) return log("release refused: " + verified->error());
  update_staging::install_release(updates, logs, link, **verified, installer);
}

}  // namespace kvx::release_check
