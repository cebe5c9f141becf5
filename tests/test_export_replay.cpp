// ctest-labels: threads
// The kavro tool's capture loop (capture, convert) on a replayed recording:
// every frame of the recording reaches the tool, however late the replay
// thread delivers one (a busy machine can deschedule it past a frame
// request's wait), and the loop ends at the recording's end.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "exit_codes.h"
#include "frame_export.h"
#include "kavro.h"
#include "kavro_handler.h"
#include "kavro_replay.h"
#include "per_process_name.h"
#include "replay_recording.h"

namespace {

using kavro_test::REC_FRAME_BYTES;

const std::string g_log = per_process_name("test_export_replay", ".log");

// Holds the replay's hand-over of frame `hold_at` until the tool has taken
// the frame before it, then for longer than the tool's frame request waits
// (100 ms + the 60 fps period + 2 s): that request runs out of time while
// the recording still has frames.
struct LateFrame {
    int hold_at = 2;
    int seen = 0;
    bool previous_taken = false;
    std::mutex m;
    std::condition_variable cv;
    static void hook(void *arg) {
        auto *self = static_cast<LateFrame *>(arg);
        std::unique_lock<std::mutex> lk(self->m);
        if (++self->seen != self->hold_at) return;
        self->cv.wait(lk, [&] { return self->previous_taken; });
        lk.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + 16 + 2000 + 700));
    }
    void taken(int frames) {
        std::lock_guard<std::mutex> lk(m);
        if (frames >= hold_at - 1) previous_taken = true;
        cv.notify_all();
    }
};

class ExportReplay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::remove(g_log.c_str());
        kavro_init(g_log.c_str());
        kavro_log_cfg(LOG_LEVEL_ERROR, LOG_LEVEL_TRACE, LOG_LEVEL_NONE);
    }
    static void TearDownTestSuite() {
        kavro_uninit();
        std::remove(g_log.c_str());
    }
    void TearDown() override {
        if (dev_) kavro_dev_close(dev_);
        std::remove(path_.c_str());
    }
    std::string path_ = per_process_name("export_replay", ".raw");
    kavro_dev_t *dev_ = nullptr;
};

TEST_F(ExportReplay, ALateReplayIsWaitedForAndEveryFrameComes) {
    constexpr int kFrames = 4;
    ASSERT_TRUE(kavro_test::write_recording(path_, kFrames, "VX1-T0-EXPORT"));
    kavro_dev_t *dev = dev_ = kavro_dev_open_replay(path_.c_str());
    ASSERT_NE(dev, nullptr);
    LateFrame late;
    auto *h = static_cast<_kavro_handler_t *>(dev->handler);
    _kavro_ll_file_set_delivery_hook(&h->ll_dev, &LateFrame::hook, &late);

    std::vector<std::vector<uint8_t>> got;
    std::string err;
    const int rc = kavro_cli::capture_frames(
        dev, 0, kFrames, true, "convert",
        [&](const kavro_cli::raw_frame &f, std::string *) {
            got.push_back(f.data);
            late.taken(static_cast<int>(got.size()));
            return static_cast<int>(kavro_cli::EXIT_OK);
        },
        &err);
    _kavro_ll_file_set_delivery_hook(&h->ll_dev, nullptr, nullptr);

    EXPECT_EQ(rc, kavro_cli::EXIT_OK) << err;
    ASSERT_EQ(got.size(), static_cast<size_t>(kFrames)) << "the loop ended at the late frame";
    for (int k = 0; k < kFrames; ++k) {
        const auto s = kavro_test::rec_samples(k);
        ASSERT_EQ(got[k].size(), REC_FRAME_BYTES) << k;
        EXPECT_EQ(memcmp(got[k].data(), s.data(), REC_FRAME_BYTES), 0) << "frame " << k;
    }
}

}  // namespace
