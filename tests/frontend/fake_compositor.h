// A tiny Wayland compositor on its own thread that offers drm-lease-v1: the
// connectors it announces and how it answers a lease request are set per test.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct wl_display;
struct wl_resource;
struct wl_event_source;

namespace qmtest {

struct FakeConnector {
  std::string name;
  uint32_t id = 0;
  bool withdrawn = false;  // announced, then withdrawn before the device's done
};

enum class LeaseAnswer { Grant, Reject, Silent };

struct CompositorSetup {
  int devices = 1;  // lease device globals (two GPUs announce two)
  std::vector<FakeConnector> connectors;
  LeaseAnswer answer = LeaseAnswer::Grant;
  bool announce_done = true;  // the device's done after its connectors
};

class FakeCompositor {
 public:
  // Listens on `socket` in $XDG_RUNTIME_DIR.
  FakeCompositor(const std::string& socket, CompositorSetup setup);
  ~FakeCompositor();

  bool ok() const { return ok_; }
  // Runs on the compositor's thread and waits until it ran.
  void run(const std::function<void()>& fn);
  // Revokes every granted lease.
  void finish_leases();
  // Drops every client's connection.
  void drop_clients();
  // The connectors the client asked for, by id, in request order.
  std::vector<uint32_t> requested();
  int leases_destroyed() const { return leases_destroyed_.load(); }

  // Used by the protocol handlers on the compositor's thread.
  CompositorSetup setup;
  std::vector<wl_resource*> leases;
  std::vector<wl_resource*> connector_resources;
  std::vector<uint32_t> requested_ids;
  std::atomic<int> leases_destroyed_{0};

 private:
  static int on_wake(int fd, uint32_t mask, void* data);

  wl_display* display_ = nullptr;
  wl_event_source* wake_source_ = nullptr;
  int wake_fd_ = -1;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<std::function<void()>> jobs_;
  std::thread thread_;
};

}  // namespace qmtest
