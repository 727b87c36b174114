#pragma once
// What the service routine holds from start-up to stop, and the scheduling loop over it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "batch_v1/batch_window.h"
#include "common/duration.h"
#include "consent_store/consent_store.h"
#include "enrollment/device_identity.h"
#include "main/self_limit.h"
#include "model_pack/pack_step.h"
#include "observe/observer.h"
#include "outbox/outbox.h"
#include "platform/clock.h"
#include "platform/disk_space.h"
#include "platform/processes.h"
#include "policy/policy.h"
#include "policy_sync/policy_state.h"
#include "server_link/signed_request.h"
#include "service_cells/service_events.h"
#include "service_cells/shared_cells.h"
#include "update_staging/update_staging.h"
#include "upload_budget/upload_budget.h"

namespace kvx::main_cmd {

struct Schedule {
  Duration sample_interval;
  Duration delivery_interval;
  platform::Instant next_sample;
  platform::Instant next_delivery;
  std::optional<platform::Instant> retry_deadline;
  platform::Instant next_update_check;
  OwnUse own_use_reference;
};

struct ServiceHost {
  const platform::Clock& clock;
  platform::ProcessTable& processes;
  platform::DiskSpaceReader& disks;
  std::uint32_t process_id = 0;
  std::filesystem::path root;
  std::filesystem::path logs;

  service_cells::ServiceEventReceiver receiver;
  service_cells::TelemetryRevoked telemetry_revoked;
  std::shared_ptr<service_cells::ConsentSnapshot> consent_snapshot;
  std::shared_ptr<service_cells::LinkStatus> link_status;
  std::shared_ptr<service_cells::ProtectionLevel> protection_level;

  observe::Observer observer;
  Schedule schedule;
  // Every tick since the last delivery, closed into one record when a delivery is due.
  batch_v1::BatchWindow batch_window;

  consent_store::ConsentStores consent_stores;

  // Decided once at start-up and fixed for the run: the device identity and the signed link on
  // it, both absent on a device that is not enrolled.
  std::optional<enrollment::DeviceIdentity> identity;
  std::optional<server_link::ServerLink> server_link;
  // The shipped-files check failed: no model is loaded or attached for the whole run.
  bool safe_mode = false;
  // The outbox, or the text of its start-up failure.
  Result<outbox::Outbox> outbox;
  // The bytes offered for upload today, kept in upload_budget.json.
  upload_budget::UploadBudget upload_budget;
  // The policy state, absent for the whole run without a root key or a known organization, and
  // the policy in force (its limits steer sampling and uploads, its switches consent).
  std::optional<policy_sync::PolicyState> policy_state;
  std::optional<policy::VerifiedPolicy> applied_policy;
  // What the six-hourly turn installs with: the update's installer and the model store's sources.
  update_staging::Installer installer;
  // An installation's end is still to be looked at (its installer ran on): asked at each delivery
  // turn until it has been.
  bool installation_unsettled = false;
  model_pack::PackStepSources model_pack;

  bool has_identity() const { return identity.has_value(); }
};

// The agent's processor seconds so far, now.
OwnUse measure_own_use(const platform::Clock& clock, platform::ProcessTable& processes, std::uint32_t process_id);

// One sample: choose the next interval, then run one tick into observe.jsonl.
void sample_step(ServiceHost& host);

// The telemetry and collective-learning states for local clients, as of now.
void refresh_consent_snapshot(ServiceHost& host);

// Settles what an installation left; installation_unsettled tells whether to ask again at the
// next delivery turn.
void settle_step(ServiceHost& host);

// Runs passes until Stop arrives or every sender is gone.
void run_loop(ServiceHost& host);

}  // namespace kvx::main_cmd
