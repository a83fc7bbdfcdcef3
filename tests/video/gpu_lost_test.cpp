// The GPU-lost report and the diagnostics behind it, through fake driver
// entry points. The report prints once per process, so each case runs in a
// child of its own.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "video/video_internal.h"

namespace {

// Runs fn in a forked child and returns what it printed on stderr.
std::string in_child(const std::function<void()>& fn) {
  // Text still buffered here would be copied by fork and could be flushed by the child too, ending
  // up in the captured output.
  fflush(stderr);
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    // Both the code under test and the fprintf calls in fn now write to the pipe as descriptor 2.
    dup2(fds[1], 2);
    close(fds[0]);
    fn();
    fflush(stderr);
    // _exit skips exit handlers and static destructors, so the child cannot carry on as a second
    // test runner. It does not flush stdio either, hence the fflush before it.
    _exit(0);
  }
  // The parent has to drop its own copy of the write end, or read would not see end of file after
  // the child exits and the loop would hang.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  // The wait comes after the read loop: a child that printed more than the pipe holds would block
  // in its write and not exit.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  return out;
}

// The fakes ignore their handle arguments, so these are plain distinct non-null values with no
// object behind them.
const VkDevice FAKE_DEVICE = reinterpret_cast<VkDevice>(uintptr_t(0x1000));
const VkQueue FAKE_QUEUE = reinterpret_cast<VkQueue>(uintptr_t(0x2000));

// Result of the counting call in fake_fault. A test that changes it does so inside the child, so
// the parent's value stays VK_SUCCESS.
VkResult g_count_result = VK_SUCCESS;
// Follows Vulkan's two-call pattern: with a null info it states how much there is, and with an
// info it fills the arrays the caller sized from those counts.
VKAPI_ATTR VkResult VKAPI_CALL fake_fault(VkDevice, VkDeviceFaultCountsEXT* counts, VkDeviceFaultInfoEXT* info) {
  if (!info) {
    counts->addressInfoCount = 20;  // more than are read
    counts->vendorInfoCount = 1;
    counts->vendorBinarySize = 4096;
    return g_count_result;
  }
  // The second call must come with the caller's own limits: 20 addresses cut to 16, and the 4096
  // bytes of vendor binary declined with a size of 0.
  EXPECT_EQ(counts->addressInfoCount, 16u);
  EXPECT_EQ(counts->vendorBinarySize, 0u);
  snprintf(info->description, sizeof info->description, "page fault in a shader");
  // Entries 0 to 7 use their index as the address type and later ones use 9. Vulkan defines types
  // 0 to 6, so entry 7 is the first unknown one, at 0x1000 * 8 = 0x8000.
  for (uint32_t i = 0; i < counts->addressInfoCount; ++i)
    info->pAddressInfos[i] = {VkDeviceFaultAddressTypeEXT(i < 8 ? i : 9), 0x1000 * (i + 1), 0xFFF};
  snprintf(info->pVendorInfos[0].description, sizeof info->pVendorInfos[0].description, "MMU");
  info->pVendorInfos[0].vendorFaultCode = 0x42;
  info->pVendorInfos[0].vendorFaultData = 0x7;
  // VK_INCOMPLETE is 5, the number in the expected report line. It fits a list cut from 20 to 16,
  // and the details must still be printed.
  return VK_INCOMPLETE;
}

VKAPI_ATTR void VKAPI_CALL fake_checkpoint_data(VkQueue, uint32_t* count, VkCheckpointDataNV* data) {
  // The stage picks the verb: top of pipe gives "started", bottom gives "finished", another stage
  // gives "reached". The last marker is a raw number of a kind the report does not know, so it
  // comes out as "? 1".
  const struct {
    VkPipelineStageFlagBits stage;
    uint32_t marker;
  } reached[] = {
      {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, video_checkpoint_marker(VIDEO_CHECKPOINT_PASS, 0x123456)},
      {VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, video_checkpoint_marker(VIDEO_CHECKPOINT_PASS, 0x77)},
      {VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, video_checkpoint_marker(VIDEO_CHECKPOINT_FRAME, 9)},
      {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0x0E000001},
  };
  if (!data) {
    *count = 40;  // more than are read
    return;
  }
  // The caller must cut the 40 on offer to 32. The fake then returns just 4, so the report has to
  // go by the count after the second call.
  EXPECT_EQ(*count, 32u);
  *count = 4;
  for (int i = 0; i < 4; ++i) {
    data[i].stage = reached[i].stage;
    // The marker number itself travels as the pointer value; nothing is stored at that address.
    data[i].pCheckpointMarker = reinterpret_cast<void*>(uintptr_t(reached[i].marker));
  }
}

// No test here records commands, so it is enough that this entry point can be found by name.
VKAPI_ATTR void VKAPI_CALL fake_set_checkpoint(VkCommandBuffer, const void*) {}

// When false, the lookup returns null for the call that reads checkpoints back, as on a driver
// that can set markers but not return them.
bool g_offer_data = true;
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_lookup(VkDevice, const char* name) {
  if (!strcmp(name, "vkGetDeviceFaultInfoEXT")) return reinterpret_cast<PFN_vkVoidFunction>(fake_fault);
  if (!strcmp(name, "vkCmdSetCheckpointNV")) return reinterpret_cast<PFN_vkVoidFunction>(fake_set_checkpoint);
  if (!strcmp(name, "vkGetQueueCheckpointDataNV") && g_offer_data)
    return reinterpret_cast<PFN_vkVoidFunction>(fake_checkpoint_data);
  return nullptr;
}

// The lookup must be in place before the init call, because what init announces and enables
// depends on which entry points it finds.
void fake_driver(int fault, int checkpoints) {
  video_vk_calls.get_device_proc_addr = fake_lookup;
  video_vk_init_diagnostics(FAKE_DEVICE, FAKE_QUEUE, fault, checkpoints);
}

TEST(GpuLost, ReportsTheFaultAndTheLastMarkers) {
  std::string out = in_child([] {
    fake_driver(1, 1);
    // This record supplies the bracketed part of the expected line: into 18000000, 400x240, format
    // 2, depth 18100000, and the final 3 as "x3".
    video_vk_note_checkpoint(video_checkpoint_marker(VIDEO_CHECKPOINT_PASS, 0x123456), 0x18000000, 400, 240,
                             2, 0x18100000, 3);
    // Same low byte, another serial: that record no longer describes marker 0x77.
    video_vk_note_checkpoint(video_checkpoint_marker(VIDEO_CHECKPOINT_PASS, 0x177), 0x1, 1, 1, 0, 0, 1);
    video_gpu_lost("vkWaitForFences");
    // The finder's name has to be printed in the child, since the parent's copy of that state is
    // not changed by the loss.
    fprintf(stderr, "by %s\n", video_gpu_lost_by());
  });
  std::string want =
      "video: if the GPU is lost, the log says where (checkpoints, the driver's fault report)\n"
      "video: the GPU was lost (seen by vkWaitForFences): what it was doing\n"
      "video: the driver's fault report (5): \"page fault in a shader\"\n"
      "video:   none, at 0x1000 (to within 0xfff)\n"
      "video:   a read of an invalid address, at 0x2000 (to within 0xfff)\n"
      "video:   a write to an invalid address, at 0x3000 (to within 0xfff)\n"
      "video:   an execution at an invalid address, at 0x4000 (to within 0xfff)\n"
      "video:   an instruction pointer (unknown), at 0x5000 (to within 0xfff)\n"
      "video:   an instruction pointer (invalid), at 0x6000 (to within 0xfff)\n"
      "video:   an instruction pointer (faulting), at 0x7000 (to within 0xfff)\n";
  // Types 7 and 9 share one wording. The loop covers entries 7 to 15, addresses 0x8000 to 0x10000,
  // which completes the 16 that were read.
  for (int i = 7; i < 16; ++i) {
    char line[96];
    snprintf(line, sizeof line, "video:   another kind, at %#x (to within 0xfff)\n",
             0x1000 * (i + 1));
    want += line;
  }
  // Marker numbers print in decimal: 0x123456 is 1193046 and 0x77 is 119. The second line has no
  // bracketed details because its record was replaced by that of 0x177.
  want +=
      "video:   \"MMU\": code 0x42, data 0x7\n"
      "video: the last markers the GPU reached: 4\n"
      "video:   started a pass of the game's 1193046 (into 18000000, 400x240 x3, format 2, depth 18100000)\n"
      "video:   finished a pass of the game's 119\n"
      "video:   reached a frame's presentation 9\n"
      "video:   started ? 1\n"
      "video: there is no way back from a lost GPU: the game ends\n"
      "by vkWaitForFences\n";
  EXPECT_EQ(out, want);
}

TEST(GpuLost, ASimulatedLossPrintsOnlyItsFirstAndLastLines) {
  std::string out = in_child([] {
    // Both diagnostics are on, as for the full report, and the whole text is compared, so a stray
    // fault or marker line would fail the test.
    fake_driver(1, 1);
    video_gpu_lost("a test (ZUM_TEST_GPU_LOST)");
  });
  EXPECT_EQ(out,
            "video: if the GPU is lost, the log says where (checkpoints, the driver's fault report)\n"
            "video: the GPU was lost (seen by a test (ZUM_TEST_GPU_LOST)): what it was doing\n"
            "video: there is no way back from a lost GPU: the game ends\n");
}

TEST(GpuLost, TwoThreadsAtOnceReportOnce) {
  std::string out = in_child([] {
    std::atomic<int> ready{0};
    // The counter is a start gate: each thread adds one and spins until it reads 2, so the two
    // calls run as close together as possible.
    auto lose = [&ready](const char* who) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      video_gpu_lost(who);
    };
    std::thread a(lose, "the GX thread"), b(lose, "the main thread");
    a.join();
    b.join();
    // A call after the report is finished must neither print again nor replace the name of the
    // first finder.
    video_gpu_lost("later");
    fprintf(stderr, "by %s\n", video_gpu_lost_by());
  });
  size_t first = out.find("what it was doing");
  // This has to stop the test: with npos, first + 1 would wrap to 0 and the next search would
  // start over from the beginning.
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find("what it was doing", first + 1), std::string::npos) << out;
  // Either thread may win the race, so both names are accepted, but "later" is not.
  EXPECT_TRUE(out.find("by the GX thread\n") != std::string::npos ||
              out.find("by the main thread\n") != std::string::npos)
      << out;
}

TEST(GpuLost, ANotLostGpuHasNoFinderAndAFailedFaultQueryIsSaid) {
  // Asked in the parent process, where the losses reported in forked children leave no trace.
  EXPECT_EQ(video_gpu_lost_by(), nullptr);
  std::string out = in_child([] {
    // VK_ERROR_DEVICE_LOST is -4, the number in the expected line. The counting call fails, so no
    // fault details follow, and with checkpoints off there is no marker section.
    g_count_result = VK_ERROR_DEVICE_LOST;
    fake_driver(1, 0);
    video_gpu_lost("vkQueueSubmit");
  });
  EXPECT_EQ(out,
            "video: if the GPU is lost, the log says where (the driver's fault report)\n"
            "video: the GPU was lost (seen by vkQueueSubmit): what it was doing\n"
            "video: no fault report from the driver (-4)\n"
            "video: there is no way back from a lost GPU: the game ends\n");
}

TEST(GpuLost, DiagnosticsAnnounceWhatWillBeReported) {
  struct Row {
    int fault, checkpoints;
    bool data_offered;
    const char* line;
    int markers;
  } rows[] = {
      {0, 1, true, "video: if the GPU is lost, the log says where (checkpoints)\n", 1},
      {0, 1, false, "", 0},  // markers nobody can read back are not set
      {1, 0, true, "video: if the GPU is lost, the log says where (the driver's fault report)\n", 0},
      {0, 0, true, "", 0},
  };
  // These rows run in the test process itself, so init is repeated and must replace the earlier
  // state: the first row turns markers on and the second has to turn them off again.
  for (const Row& r : rows) {
    g_offer_data = r.data_offered;
    testing::internal::CaptureStderr();
    fake_driver(r.fault, r.checkpoints);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), r.line);
    EXPECT_EQ(video_vk_has_checkpoints(), r.markers);
  }
  // Later tests in the same process share this flag. The loop uses EXPECT, so a failed row still
  // gets here.
  g_offer_data = true;
}

TEST(GpuLost, DiagnosticExtensionsAreFoundUnlessSwitchedOff) {
  VkExtensionProperties offered[3] = {};
  strcpy(offered[0].extensionName, "VK_KHR_swapchain");
  strcpy(offered[1].extensionName, "VK_NV_device_diagnostic_checkpoints");
  strcpy(offered[2].extensionName, "VK_EXT_device_fault");
  // Starting from -1 shows that both results are really written, including when the answer is 0.
  int fault = -1, checkpoints = -1;
  unsetenv("ZUM_VK_NO_DIAG");
  // The switches are read again after each change to the environment, so that the next search goes
  // by the new value.
  video_vk_reread_switches();
  video_vk_find_diag_extensions(offered, 3, &fault, &checkpoints);
  EXPECT_EQ(fault, 1);
  EXPECT_EQ(checkpoints, 1);
  // A count of 2 hides the third entry, so fault must go from the earlier 1 back to 0.
  video_vk_find_diag_extensions(offered, 2, &fault, &checkpoints);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(checkpoints, 1);
  setenv("ZUM_VK_NO_DIAG", "1", 1);
  video_vk_reread_switches();
  video_vk_find_diag_extensions(offered, 3, &fault, &checkpoints);
  EXPECT_EQ(fault, 0);
  EXPECT_EQ(checkpoints, 0);
  // Puts the environment and the switches back for tests that run later in this process.
  unsetenv("ZUM_VK_NO_DIAG");
  video_vk_reread_switches();
}

}  // namespace
