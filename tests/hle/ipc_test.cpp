// Service ports, srv:, sessions and the common reply.
#include <string>

#include "tests/hle/kernel_test_util.h"

namespace {

// Exercises the service layer in two ways. One test lets a scripted guest thread issue svcs, so
// requests pass through thread-local storage and the svc dispatcher; others call the handlers
// directly on cmd_, which holds the request and is overwritten with the reply. Handles found in
// replies are looked up again to see which port stands behind them. Guest memory has to be
// reserved before the kernel starts, and the kernel then serves the whole suite, so handles opened
// by one test are still there for the next.
class Ipc : public ::testing::Test {
 protected:
  // A failing ASSERT_EQ returns from this function at once, so kernel_init never runs on memory
  // that could not be reserved.
  static void SetUpTestSuite() {
    ASSERT_EQ(native_reserve_guest_memory(), 0);
    ASSERT_EQ(native_load_module(QM_BUILD_DIR "/test_modules/qmmod_kscript.so"), 0);
    kernel_init();
  }
  // Zeroed for each test, because gtest builds a new fixture every time. Within one test the words
  // keep what the last reply left in them.
  uint32_t cmd_[64] = {};
  // A GetServiceHandle request for the 8 name bytes with the length word.
  static void get_service_handle(uint32_t* cmd, const char* name8, uint32_t length) {
    cmd[0] = 0x00050100;
    char b[8] = {};
    // strnlen stops at 8, so a short name is padded with zeros, while one of eight characters
    // fills b with no terminator. The length word then tells where the name ends.
    memcpy(b, name8, strnlen(name8, 8));
    memcpy(&cmd[1], b, 8);
    cmd[3] = length;
    cmd[4] = 0;
  }
};

// The script is recorded first, copied to guest memory by put, and only then run by one guest
// thread. Each svc leaves 24 bytes of results from res on, r0 first and r1 four bytes later.
// Handles are not known while recording, so svc_r0_from names the address from which r0 is loaded
// at run time.
TEST_F(Ipc, ScriptedConnectGetServiceHandleAndRequests) {
  memcpy(guest_ptr(0x00320000), "srv:", 5);
  const uint32_t res = 0x00330000, out = 0x00338000;
  KScript s;
  s.svc(0x2D, 0, 0x00320000);  // ConnectToPort: results at res
  // GetServiceHandle("ptm:u") on the srv: session.
  uint32_t name[2] = {};
  memcpy(name, "ptm:u", 5);
  // The command buffer starts at offset 0x80 of the thread's storage, so 0x84 and 0x88 are words 1
  // and 2 (the name) and 0x8C is word 3 (the length), the same layout get_service_handle builds.
  s.tls_store(0x80, 0x00050100).tls_store(0x84, name[0]).tls_store(0x88, name[1]).tls_store(0x8C, 5);
  s.svc_r0_from(0x32, res + 4);  // results at res + 24
  // The new session's handle comes back in word 3. Its copy at out + 8 is what the next request
  // loads into r0.
  s.tls_copy(0x80, out).tls_copy(0x84, out + 4).tls_copy(0x8C, out + 8);
  // A request on ptm:u: the common reply.
  s.tls_store(0x80, 0x00070080).tls_store(0x88, 0x5555);
  s.svc_r0_from(0x32, out + 8);  // results at res + 48
  s.tls_copy(0x80, out + 12).tls_copy(0x84, out + 16).tls_copy(0x88, out + 20);
  // RegisterClient on srv: answered by its handler.
  s.tls_store(0x80, 0x00010002).tls_store(0x84, 0x99);
  s.svc_r0_from(0x32, res + 4);
  s.tls_copy(0x80, out + 24).tls_copy(0x84, out + 28);
  s.end();
  s.put(0x00340000, res);
  // Capturing starts before the thread exists, so that no line it prints is lost; the text is
  // collected only after the thread has finished.
  testing::internal::CaptureStderr();
  uint32_t h = 0;
  ASSERT_EQ(kernel_create_thread(nullptr, 30, KS_THREAD_ENTRY, 0x00340000, 0x0D000000, 0, &h), 0u);
  ASSERT_TRUE(kt_wait_for([&] { return kt_thread_of(h)->finished.load() != 0; }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(kt_read(res), 0u);
  uint32_t srv = kt_read(res + 4);
  // An ASSERT, because the next line follows the pointer.
  ASSERT_NE(kernel_handle_lookup(srv), nullptr);
  EXPECT_STREQ(kernel_handle_lookup(srv)->port->name, "srv:");
  EXPECT_EQ(kt_read(res + 24), 0u);
  EXPECT_EQ(kt_read(out), 0x00050042u);
  EXPECT_EQ(kt_read(out + 4), 0u);
  uint32_t ptm = kt_read(out + 8);
  EXPECT_GT(ptm, 0x1000u);
  EXPECT_STREQ(kernel_handle_lookup(ptm)->port->name, "ptm:u");
  EXPECT_EQ(kt_read(res + 48), 0u);
  // The common reply keeps the upper half of the header and sets the lower half to 0x40:
  // 0x00070080 becomes 0x00070040.
  EXPECT_EQ(kt_read(out + 12), 0x00070040u);
  EXPECT_EQ(kt_read(out + 16), 0u);
  EXPECT_EQ(kt_read(out + 20), 0x5555u);  // words past 1 keep the request
  EXPECT_NE(err.find("svc: unhandled ptm:u command 00070080 (replying success)\n"), std::string::npos) << err;
  EXPECT_EQ(kt_read(out + 24), 0x00010040u);
  EXPECT_EQ(kt_read(out + 28), 0u);
}

// The eight name bytes are the same in both requests and only the length differs: 3 cuts them to
// "cfg", which is no port, and 5 gives "cfg:u".
TEST_F(Ipc, NameLengthCutsTheName) {
  get_service_handle(cmd_, "cfg:u", 3);
  testing::internal::CaptureStderr();
  srv_handle_request(nullptr, cmd_, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: srv:GetServiceHandle(\"cfg\"): no such service\n");
  EXPECT_EQ(cmd_[0], 0x00050042u);
  EXPECT_EQ(cmd_[1], KRESULT_NO_SUCH_SERVICE);
  // This word held the length 3 in the request, so a zero shows that the failing reply clears the
  // handle.
  EXPECT_EQ(cmd_[3], 0u);
  // The request is built anew, since the reply has overwritten the header, the result word and the
  // handle word.
  get_service_handle(cmd_, "cfg:u", 5);
  srv_handle_request(nullptr, cmd_, nullptr);
  EXPECT_EQ(cmd_[1], 0u);
  EXPECT_STREQ(kernel_handle_lookup(cmd_[3])->port->name, "cfg:u");
}

TEST_F(Ipc, EightCharacterNamesWithoutTerminator) {
  for (const char* n : {"gsp::Gpu", "dsp::DSP", "nwm::UDS", "$hostio1"}) {
    get_service_handle(cmd_, n, 8);
    srv_handle_request(nullptr, cmd_, nullptr);
    EXPECT_EQ(cmd_[1], 0u) << n;
    EXPECT_STREQ(kernel_handle_lookup(cmd_[3])->port->name, n);
  }
  // Two opens: two sessions on one row.
  uint32_t a = srv_open_session("ac:u"), b = srv_open_session("ac:u");
  EXPECT_NE(a, b);
  // Different handles could still name one object, so the objects are compared as well.
  EXPECT_NE(kernel_handle_lookup(a), kernel_handle_lookup(b));
  EXPECT_EQ(kernel_handle_lookup(a)->port, kernel_handle_lookup(b)->port);
  EXPECT_EQ(srv_open_session("fs:file"), 0u);  // not a port
  EXPECT_EQ(srv_open_session("am:u"), 0u);
}

TEST_F(Ipc, SrvCommands) {
  cmd_[0] = 0x00020000;
  srv_handle_request(nullptr, cmd_, nullptr);
  EXPECT_EQ(cmd_[0], 0x00020042u);
  EXPECT_EQ(cmd_[2], 0x20u);
  KernelObject* sem = kernel_handle_lookup(cmd_[3]);
  ASSERT_NE(sem, nullptr);
  EXPECT_EQ(sem->kind, uint32_t(KOBJ_SEMAPHORE));
  EXPECT_EQ(sem->max_count, 0x7FFFFFFF);
  cmd_[0] = 0x000B0000;
  // Seeded with 7 so that the zero expected below can only come from the handler.
  cmd_[2] = 7;
  srv_handle_request(nullptr, cmd_, nullptr);
  EXPECT_EQ(cmd_[0], 0x000B0080u);
  EXPECT_EQ(cmd_[2], 0u);
  cmd_[0] = 0x00050080;  // GetServiceHandle with a wrong count
  testing::internal::CaptureStderr();
  srv_handle_request(nullptr, cmd_, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "svc: unhandled srv: command 00050080 (replying success)\n");
  // The whole header selects the handler: 0x00050080 has the upper half of GetServiceHandle, yet
  // gets the common reply's 0x00050040 and not 0x00050042.
  EXPECT_EQ(cmd_[0], 0x00050040u);
}

TEST_F(Ipc, CommonReplyLinesOncePerPortAndHeader) {
  uint32_t ptm = srv_open_session("ptm:u"), ac = srv_open_session("ac:u");
  KernelObject* p = kernel_handle_lookup(ptm);
  KernelObject* a = kernel_handle_lookup(ac);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    // Must be set again on each pass. The reply turns 0x00420000 into 0x00420040, which would
    // count as a different header the second time round.
    cmd_[0] = 0x00420000;
    svc_reply_success(nullptr, cmd_, p);
  }
  cmd_[0] = 0x00420000;
  svc_reply_success(nullptr, cmd_, a);
  cmd_[0] = 0x00420040;
  svc_reply_success(nullptr, cmd_, p);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "svc: unhandled ptm:u command 00420000 (replying success)\n"
            "svc: unhandled ac:u command 00420000 (replying success)\n"
            "svc: unhandled ptm:u command 00420040 (replying success)\n");
  EXPECT_EQ(cmd_[0], 0x00420040u);
}

TEST_F(Ipc, FullListPrintsEveryNewPairEachTime) {
  uint32_t frd = srv_open_session("frd:u");
  KernelObject* f = kernel_handle_lookup(frd);
  testing::internal::CaptureStderr();
  for (uint32_t i = 0; i < 300; ++i) {
    // The upper half differs on each pass, giving 300 distinct headers; the last is 0x01000000 +
    // 0x012B0000 = 0x022B0000.
    cmd_[0] = 0x01000000 + (i << 16);
    svc_reply_success(nullptr, cmd_, f);
    EXPECT_EQ(cmd_[1], 0u);
  }
  // The lines of the filling phase are thrown away, so that the next capture holds only the
  // repeats.
  testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    cmd_[0] = 0x01000000 + (299u << 16);  // the list was full when it came
    svc_reply_success(nullptr, cmd_, f);
  }
  cmd_[0] = 0x01000000;  // remembered
  svc_reply_success(nullptr, cmd_, f);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "svc: unhandled frd:u command 022b0000 (replying success)\n"
                 "svc: unhandled frd:u command 022b0000 (replying success)\n");
}

// No guest code runs here: a thread object is made current on the host thread, its registers are
// set by hand and svc_dispatch is called directly. The thread-storage register must point at the
// slot's storage first, because a request finds its command buffer through it.
TEST_F(Ipc, SessionWithoutAPortAnswersAnError) {
  kernel_lock();
  GuestThread* t = kernel_thread_new();
  kernel_unlock();
  guest_cpu(t)->tpidruro = kernel_tls_address(t->slot);
  // Made directly and not by srv_open_session, so the handle is valid and the kind is right, but
  // no port is attached.
  KernelObject* s = kernel_object_new(KOBJ_SESSION);
  uint32_t h = kernel_handle_alloc(s);
  kernel_set_current_thread(t);
  guest_cpu(t)->r[0] = h;
  testing::internal::CaptureStderr();
  svc_dispatch(0x32, 0x00100000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "kernel: SendSyncRequest on bad handle " +
                                                        [&] {
                                                          char b[16];
                                                          snprintf(b, sizeof b, "%x", h);
                                                          return std::string(b);
                                                        }() +
                                                        " at 00100000\n");
  EXPECT_EQ(guest_cpu(t)->r[0], KRESULT_INVALID_HANDLE);
  // A good session, but a command buffer that would run past the guest space.
  guest_cpu(t)->tpidruro = 0xFFFFFF80;
  // Only the address can cause the refusal now: 0xFFFFFF80 plus the buffer's offset 0x80 is 2^32,
  // just past the last guest address.
  guest_cpu(t)->r[0] = srv_open_session("ptm:u");
  testing::internal::CaptureStderr();
  svc_dispatch(0x32, 0x00100000);
  std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("kernel: SendSyncRequest on bad handle"), std::string::npos) << line;
  EXPECT_EQ(guest_cpu(t)->r[0], KRESULT_INVALID_HANDLE);
  guest_cpu(t)->tpidruro = kernel_tls_address(t->slot);
  // A connect to an unknown port.
  memcpy(guest_ptr(0x00320100), "nope:u", 7);
  guest_cpu(t)->r[1] = 0x00320100;
  svc_dispatch(0x2D, 0x00100000);
  EXPECT_EQ(guest_cpu(t)->r[0], KRESULT_NO_SUCH_PORT);
  EXPECT_EQ(guest_cpu(t)->r[1], 0u);
  // A name running into the top of the guest space is read safely.
  memset(guest_ptr(0xFFFFFFF0), 'a', 16);
  // The sixteen letters end at 0xFFFFFFFF with no zero among them, so the read cannot rely on
  // meeting a terminator.
  guest_cpu(t)->r[1] = 0xFFFFFFF0;
  svc_dispatch(0x2D, 0x00100000);
  EXPECT_EQ(guest_cpu(t)->r[0], KRESULT_NO_SUCH_PORT);
  // The state text names the port of a request.
  guest_cpu(t)->r[0] = srv_open_session("ptm:u");
  EXPECT_STREQ(kernel_session_port_name(t, guest_cpu(t)->r[0]), "ptm:u");
  // Detached again so that later tests on this host thread do not inherit the thread.
  kernel_set_current_thread(nullptr);
}

TEST_F(Ipc, TableHasItsRows) {
  int rows = 0;
  for (const char* n : {"srv:", "fs:USER", "APT:U", "APT:A", "APT:S", "err:f", "gsp::Gpu", "gsp::Lcd", "dsp::DSP",
                        "hid:USER", "hid:SPVR", "cfg:u", "cfg:s", "cfg:i", "ndm:u", "ir:USER", "nfc:u", "ptm:u",
                        "ac:u", "frd:u", "cecd:u", "boss:U", "soc:U", "cam:u", "dlp:FKCL", "dlp:SRVR", "http:C",
                        "ldr:ro", "mic:u", "news:u", "nwm::UDS", "ssl:C", "y2r:u", "pxi:dev", "$hioFIO",
                        "$hostio0", "$hostio1"}) {
    const ServicePort* p = srv_find_port(n);
    ASSERT_NE(p, nullptr) << n;
    EXPECT_NE(p->handler, nullptr);
    rows++;
  }
  // Counts the names listed above, so a new name in the list needs a new total here.
  EXPECT_EQ(rows, 37);
  EXPECT_EQ(srv_find_port("srv:")->handler, srv_handle_request);
  EXPECT_EQ(srv_find_port("APT:S")->handler, apt_handle_request);
  EXPECT_EQ(srv_find_port("ptm:u")->handler, svc_reply_success);
  // Names are matched with their case.
  EXPECT_EQ(srv_find_port("SRV:"), nullptr);
}

}  // namespace
