/*
 * Controls systemd units through the manager's D-Bus API using sd-bus. Each open_service call
 * connects a fresh bus, asks the manager to load the unit, and keeps the unit's object path. The
 * returned handle shares that bus through a shared_ptr, so the connection closes when the last
 * handle goes. State reads use the unit's ActiveState property, while start and stop queue a
 * manager job for the unit name in replace mode. Errors carry the step's name together with the
 * bus error message, or the errno text when the bus gave no message.
 */
#include "platform/linux/systemd/systemd_service_manager.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <string_view>

#include "common/os_error.h"

namespace kvx::platform::os {
namespace {

constexpr const char* kDestination = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitInterface = "org.freedesktop.systemd1.Unit";

// Owns one sd_bus_error so that every return path frees it.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
};

// Owns a call's reply message; it is released when the scope ends, whether or not the call
// succeeded.
struct Message {
  sd_bus_message* message = nullptr;
  ~Message() { sd_bus_message_unref(message); }
};

// sd-bus returns negative errno values, so the code is negated before it is turned into text.
std::unexpected<std::string> bus_failure(std::string_view step, const BusError& error, int code) {
  return fail(step, error.error.message != nullptr ? std::string(error.error.message) : os_error_text(-code));
}

std::uint32_t state_of(std::string_view active_state) {
  if (active_state == "inactive" || active_state == "failed") return kServiceStopped;
  if (active_state == "activating") return kServiceStartPending;
  if (active_state == "deactivating") return kServiceStopPending;
  if (active_state == "active" || active_state == "reloading") return kServiceRunning;
  return kServiceStateUnknown;
}

class Bus {
 public:
  explicit Bus(sd_bus* bus) : bus_(bus) {}
  // Flushes pending outgoing messages before closing and dropping the connection.
  ~Bus() { sd_bus_flush_close_unref(bus_); }
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;
  sd_bus* get() const { return bus_; }

 private:
  sd_bus* bus_;
};

class SystemdUnit final : public ServiceHandle {
 public:
  SystemdUnit(std::shared_ptr<Bus> bus, std::string name, std::string path)
      : bus_(std::move(bus)), name_(std::move(name)), path_(std::move(path)) {}

  Result<std::uint32_t> query_state() override {
    auto state = property("ActiveState");
    if (!state) return fail(state.error());
    return state_of(*state);
  }

  // StopUnit returns once the job is queued, so the state read right after it can still be running
  // or stop-pending rather than stopped.
  Result<std::uint32_t> stop() override {
    if (auto sent = job("StopUnit"); !sent) return fail(sent.error());
    return query_state();
  }

  Status start() override { return job("StartUnit"); }

  // Public so that open_service can check LoadState. sd-bus allocates the string with malloc; it
  // is copied and then released with free.
  Result<std::string> property(const char* name) {
    BusError error;
    char* value = nullptr;
    const int r = sd_bus_get_property_string(bus_->get(), kDestination, path_.c_str(), kUnitInterface, name,
                                             &error.error, &value);
    if (r < 0) return bus_failure(name, error, r);
    std::string text(value);
    std::free(value);
    return text;
  }

 private:
  Status job(const char* method) {
    BusError error;
    Message reply;
    const int r = sd_bus_call_method(bus_->get(), kDestination, kManagerPath, kManagerInterface, method, &error.error,
                                     &reply.message, "ss", name_.c_str(), "replace");
    if (r < 0) return bus_failure(method, error, r);
    return {};
  }

  std::shared_ptr<Bus> bus_;
  std::string name_;
  std::string path_;
};

class SystemdManager final : public ServiceManager {
 public:
  explicit SystemdManager(std::optional<std::string> address) : address_(std::move(address)) {}

  Result<std::unique_ptr<ServiceHandle>> open_service(std::string_view name) override {
    auto bus = connect();
    if (!bus) return fail(bus.error());
    const std::string unit(name);
    BusError error;
    Message reply;
    int r = sd_bus_call_method((*bus)->get(), kDestination, kManagerPath, kManagerInterface, "LoadUnit", &error.error,
                               &reply.message, "s", unit.c_str());
    // LoadUnit loads the unit if it is not loaded yet and replies with the unit's object path.
    if (r < 0) return bus_failure("LoadUnit", error, r);
    const char* path = nullptr;
    r = sd_bus_message_read(reply.message, "o", &path);
    if (r < 0) return fail("LoadUnit: malformed reply");
    // The path points into the reply, so it is copied into the handle's string here, before the
    // reply is released at return.
    auto handle = std::make_unique<SystemdUnit>(*bus, unit, path);
    // A unit file that is not there still loads, as "not-found".
    auto load_state = handle->property("LoadState");
    if (!load_state) return fail(load_state.error());
    if (*load_state != "loaded") return fail("unit " + unit + " is " + *load_state);
    return std::unique_ptr<ServiceHandle>(std::move(handle));
  }

 private:
  Result<std::shared_ptr<Bus>> connect() const {
    sd_bus* bus = nullptr;
    int r = 0;
    // Without an address this uses the system bus. A given address needs the explicit new, set
    // address, set bus client and start sequence, and each step runs only if the previous ones
    // succeeded.
    if (!address_) {
      r = sd_bus_open_system(&bus);
    } else {
      r = sd_bus_new(&bus);
      if (r >= 0) r = sd_bus_set_address(bus, address_->c_str());
      if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
      if (r >= 0) r = sd_bus_start(bus);
    }
    if (r < 0) {
      // Releases a partly set-up bus on any failing step.
      sd_bus_unref(bus);
      return fail("connect to the bus", os_error_text(-r));
    }
    return std::make_shared<Bus>(bus);
  }

  std::optional<std::string> address_;
};

}  // namespace

std::unique_ptr<ServiceManager> make_systemd_service_manager(std::optional<std::string> address) {
  return std::make_unique<SystemdManager>(std::move(address));
}

}  // namespace kvx::platform::os
