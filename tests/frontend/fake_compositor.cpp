/*
 * Runs a Wayland server on a thread of its own that plays the compositor's half of drm-lease-v1 as
 * its CompositorSetup says. A client that binds the device global is sent a descriptor and the
 * connectors; its request object notes the connectors asked for, and submitting it makes a lease
 * that is granted, refused or left unanswered. The handlers touch the public vectors on the loop's
 * thread without a lock, so other threads go through run(), which queues a job, wakes the loop by
 * eventfd and waits. The mutex guards the job queue alone.
 */
#include "tests/frontend/fake_compositor.h"

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-server.h>

#include <future>

#include "drm-lease-v1-server.h"

namespace qmtest {
namespace {

FakeCompositor* Self(wl_resource* r) {
  return static_cast<FakeCompositor*>(wl_resource_get_user_data(r));
}

void SendFd(wl_resource* r, void (*send)(wl_resource*, int32_t)) {
  int fd = memfd_create("qm-fake-drm", MFD_CLOEXEC);
  send(r, fd);
  close(fd);  // the library sent a copy
}

void DestroyResource(wl_client*, wl_resource* r) { wl_resource_destroy(r); }

const struct wp_drm_lease_connector_v1_interface kConnectorImpl = {DestroyResource};

// The lease resource's destructor, so it runs both when the client destroys the lease and when its
// connection ends. The erase keeps finish_leases() from sending to a freed resource.
void LeaseGone(wl_resource* r) {
  FakeCompositor* c = Self(r);
  c->leases_destroyed_++;
  std::erase(c->leases, r);
}
const struct wp_drm_lease_v1_interface kLeaseImpl = {DestroyResource};

void RequestConnector(wl_client*, wl_resource* r, wl_resource* connector) {
  FakeCompositor* c = Self(r);
  // Each bind appends a whole set of connector resources, so the index modulo the set's size finds
  // the setup entry: with two connectors, index 3 comes from the second bind and is entry 1. With
  // no connectors the loop has nothing to visit, so the modulo never divides by zero.
  for (size_t i = 0; i < c->connector_resources.size(); ++i) {
    if (c->connector_resources[i] == connector)
      c->requested_ids.push_back(c->setup.connectors[i % c->setup.connectors.size()].id);
  }
}

void Submit(wl_client* client, wl_resource* r, uint32_t id) {
  FakeCompositor* c = Self(r);
  wl_resource* lease = wl_resource_create(client, &wp_drm_lease_v1_interface, 1, id);
  wl_resource_set_implementation(lease, &kLeaseImpl, c, LeaseGone);
  c->leases.push_back(lease);
  // Silent matches neither line: the lease object exists, but the client hears nothing about it.
  if (c->setup.answer == LeaseAnswer::Grant) SendFd(lease, wp_drm_lease_v1_send_lease_fd);
  if (c->setup.answer == LeaseAnswer::Reject) wp_drm_lease_v1_send_finished(lease);
  // In the protocol submit ends the request object, so the server's side of it goes here too.
  wl_resource_destroy(r);
}
const struct wp_drm_lease_request_v1_interface kRequestImpl = {RequestConnector, Submit};

void CreateRequest(wl_client* client, wl_resource* r, uint32_t id) {
  wl_resource* req = wl_resource_create(client, &wp_drm_lease_request_v1_interface, 1, id);
  wl_resource_set_implementation(req, &kRequestImpl, Self(r), nullptr);
}
void Release(wl_client*, wl_resource* r) {
  // The event travels through the resource, so it has to be sent before the destroy.
  wp_drm_lease_device_v1_send_released(r);
  wl_resource_destroy(r);
}
const struct wp_drm_lease_device_v1_interface kDeviceImpl = {CreateRequest, Release};

void BindDevice(wl_client* client, void* data, uint32_t version, uint32_t id) {
  auto* c = static_cast<FakeCompositor*>(data);
  wl_resource* dev =
      wl_resource_create(client, &wp_drm_lease_device_v1_interface, int(version), id);
  wl_resource_set_implementation(dev, &kDeviceImpl, c, nullptr);
  SendFd(dev, wp_drm_lease_device_v1_send_drm_fd);
  for (const auto& fc : c->setup.connectors) {
    // Id 0 lets the library pick a server-side id. The client learns of the object from the
    // device's connector event, which therefore precedes the connector's own events.
    wl_resource* conn = wl_resource_create(client, &wp_drm_lease_connector_v1_interface, 1, 0);
    wl_resource_set_implementation(conn, &kConnectorImpl, c, nullptr);
    c->connector_resources.push_back(conn);
    wp_drm_lease_device_v1_send_connector(dev, conn);
    wp_drm_lease_connector_v1_send_name(conn, fc.name.c_str());
    wp_drm_lease_connector_v1_send_description(conn, "fake panel");
    wp_drm_lease_connector_v1_send_connector_id(conn, fc.id);
    wp_drm_lease_connector_v1_send_done(conn);
    if (fc.withdrawn) wp_drm_lease_connector_v1_send_withdrawn(conn);
  }
  if (c->setup.announce_done) wp_drm_lease_device_v1_send_done(dev);
}

}  // namespace

FakeCompositor::FakeCompositor(const std::string& socket, CompositorSetup s) : setup(std::move(s)) {
  display_ = wl_display_create();
  if (!display_) return;
  // An early return leaves ok_ false and no thread started; the destructor then only has the
  // display to destroy.
  if (wl_display_add_socket(display_, socket.c_str()) != 0) return;
  for (int i = 0; i < setup.devices; ++i)
    wl_global_create(display_, &wp_drm_lease_device_v1_interface, 1, this, BindDevice);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wake_source_ = wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_fd_,
                                      WL_EVENT_READABLE, on_wake, this);
  ok_ = true;
  // Started last: until here no other thread runs the loop, so the set-up above needs no lock.
  thread_ = std::thread([this] { wl_display_run(display_); });
}

FakeCompositor::~FakeCompositor() {
  if (thread_.joinable()) {
    // Terminating from a job makes the loop return once this dispatch is over. After the join, the
    // clients can be destroyed from this thread, while the vectors LeaseGone uses still exist.
    run([this] { wl_display_terminate(display_); });
    thread_.join();
  }
  if (display_) {
    wl_display_destroy_clients(display_);
    if (wake_source_) wl_event_source_remove(wake_source_);
    wl_display_destroy(display_);
  }
  if (wake_fd_ >= 0) close(wake_fd_);
}

int FakeCompositor::on_wake(int fd, uint32_t, void* data) {
  auto* self = static_cast<FakeCompositor*>(data);
  uint64_t n;
  // The first read resets the eventfd's counter; the next fails because the descriptor is
  // non-blocking, which ends the loop.
  while (read(fd, &n, sizeof n) > 0) {
  }
  std::vector<std::function<void()>> jobs;
  {
    std::lock_guard<std::mutex> lock(self->mutex_);
    // Taking the whole queue at once lets the jobs run without the mutex. Several wake-ups may
    // merge into one call, and a call may find the queue empty.
    jobs.swap(self->jobs_);
  }
  for (auto& j : jobs) j();
  wl_display_flush_clients(self->display_);
  return 0;
}

// Needs ok(), and must not be called from the compositor's thread, which would wait for itself.
// The job's promise is set before on_wake flushes, so a caller may return before the client has
// been sent the events: tests poll for their effect.
void FakeCompositor::run(const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto f = done->get_future();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back([fn, done] {
      fn();
      done->set_value();
    });
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  f.wait();
}

void FakeCompositor::finish_leases() {
  run([this] {
    // A finished lease stays in the list until the client destroys it.
    for (wl_resource* l : leases) wp_drm_lease_v1_send_finished(l);
  });
}

void FakeCompositor::drop_clients() {
  run([this] {
    // With the list emptied first, LeaseGone finds nothing to erase but still counts each lease.
    leases.clear();
    wl_display_destroy_clients(display_);
  });
}

std::vector<uint32_t> FakeCompositor::requested() {
  std::vector<uint32_t> out;
  run([&] { out = requested_ids; });
  return out;
}

}  // namespace qmtest
