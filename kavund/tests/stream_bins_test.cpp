// Bin building blocks on a small pipeline of core elements: one producer bin ending in
// "src_tee" and consumer bins with a ghost sink pad; branches are counted on the tee.
#include "stream_bins.h"
#include "stream_element.h"
#include "stream_flows.h"
#include "stream_src.h"

#include <gtest/gtest.h>

namespace {

// Checks linking, removal and refusal of bins by counting pads on a pipeline that is never set to
// playing. SetUp gives each test a fresh pipeline with one producer and two consumers, all still
// unlinked, and the tests link and remove bins by name. After each step, branches() reads the pads
// of a bin's tee and also requires the bin to show as many ghost source pads, so a pad left behind
// on either side is noticed. The expected results are errno numbers: 14 is EFAULT, 22 EINVAL and
// 114 EALREADY.
class Bins : public ::testing::Test {
protected:
    stream_handle handle{};

    void SetUp() override
    {
        // A new pipeline has a floating reference; sinking it makes the handle the owner, which
        // TearDown's unref relies on.
        handle.pipeline = GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new("test_pipeline")));
        add_producer("producer", true);
        add_consumer("first");
        add_consumer("second");
    }

    void TearDown() override
    {
        // An element must be in the NULL state before its last reference goes.
        gst_element_set_state(handle.pipeline, GST_STATE_NULL);
        gst_object_unref(handle.pipeline);
    }

    // source ! tee "src_tee" (a producer), or queue ! tee "src_tee" with a ghost sink (a middle bin).
    void add_producer(const char *name, bool source)
    {
        GstElement *bin = gst_bin_new(name);
        GstElement *first = nullptr, *tee = nullptr;
        // A failing ASSERT leaves only this helper, not the test that called it, and requires the
        // function to return void.
        ASSERT_EQ(stream_element_make_into(bin, source ? "videotestsrc" : "queue", &first, nullptr), 0);
        ASSERT_EQ(stream_element_make_into(bin, "tee", &tee, "src_tee"), 0);
        ASSERT_TRUE(gst_element_link(first, tee));
        // Only a middle bin needs an input; the videotestsrc of a producer has no sink pad to
        // expose.
        if (!source) {
            ASSERT_EQ(stream_bin_create_ghost_sink(bin, first), 0);
        }
        ASSERT_EQ(stream_bin_add(bin, handle.pipeline), 0);
    }

    void add_consumer(const char *name)
    {
        GstElement *bin = gst_bin_new(name);
        GstElement *sink = nullptr;
        ASSERT_EQ(stream_element_make_into(bin, "fakesink", &sink, nullptr), 0);
        ASSERT_EQ(stream_bin_finish_consumer(&handle, bin, sink, 0), 0);
    }

    // Gives -1 when the bin is gone, which the tables use to expect a removed bin, and 0 when it
    // exists without branches.
    int branches(const char *bin_name)
    {
        GstElement *bin = gst_bin_get_by_name(GST_BIN(handle.pipeline), bin_name);
        if (!bin)
            return -1;
        GstElement *tee = gst_bin_get_by_name(GST_BIN(bin), "src_tee");
        int tee_pads = tee ? tee->numsrcpads : -1;
        int ghost_pads = bin->numsrcpads;
        if (tee)
            gst_object_unref(tee);
        gst_object_unref(bin);
        // EXPECT rather than ASSERT, because this function returns a value; a mismatch is recorded
        // and the count is still returned.
        EXPECT_EQ(tee_pads, ghost_pads) << "tee pads and ghost source pads of " << bin_name;
        return tee_pads;
    }

    bool has(const char *name)
    {
        GstElement *bin = gst_bin_get_by_name(GST_BIN(handle.pipeline), name);
        if (bin)
            gst_object_unref(bin);
        return bin != nullptr;
    }
};

// The rows run in order on one pipeline, and each expects the state the earlier ones left. The
// producer's count goes 1, 2, 2, 2, 2, 1, 1, 0: a refused or empty link changes nothing, removing
// "second" frees a branch of "middle" only, and removing "middle" gives the producer's branch
// back. Moving a row changes the numbers of those after it.
TEST_F(Bins, LinkAndRemoveTable)
{
    add_producer("middle", false);
    struct Step {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing; they wrap calls
        // whose name lists differ in length and end in a null.
        int (*action)(stream_handle *);
        int result;
        int producer_branches;
        int middle_branches;
    };
    const Step steps[] = {
        {"link producer to first", [](stream_handle *h) { return stream_bin_link(h, "producer", "first", nullptr); }, 0, 1, 0},
        {"link chain through middle", [](stream_handle *h) { return stream_bin_link(h, "producer", "middle", "second", nullptr); }, 0, 2, 1},
        {"missing second name", [](stream_handle *h) { return stream_bin_link(h, "producer", "nosuch", "first", nullptr); }, 14, 2, 1},
        {"single name", [](stream_handle *h) { return stream_bin_link(h, "producer", nullptr); }, 0, 2, 1},
        {"remove consumer of middle", [](stream_handle *h) { return stream_bin_remove_bin(h, "second", nullptr); }, 0, 2, 0},
        {"remove middle", [](stream_handle *h) { return stream_bin_remove_bin(h, "middle", nullptr); }, 0, 1, -1},
        {"remove unknown", [](stream_handle *h) { return stream_bin_remove_bin(h, "nosuch", nullptr); }, 22, 1, -1},
        {"remove first", [](stream_handle *h) { return stream_bin_remove_bin(h, "first", nullptr); }, 0, 0, -1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.action(&handle), s.result);
        EXPECT_EQ(branches("producer"), s.producer_branches);
        EXPECT_EQ(branches("middle"), s.middle_branches);
    }
}

TEST_F(Bins, RefusedLinkTakesItsBranchBack)
{
    ASSERT_EQ(stream_bin_link(&handle, "producer", "first", nullptr), 0);
    // "first" is already fed: its sink pad cannot take a second link.
    EXPECT_EQ(stream_bin_link(&handle, "producer", "first", nullptr), 14);
    // Still 1: the tee pad requested for the refused second link must be released again, or the
    // count would be 2.
    EXPECT_EQ(branches("producer"), 1);
}

// Removal must also free the name, since a pipeline refuses a second bin called "cycled" and the
// next round would fail in add_consumer.
TEST_F(Bins, RepeatedCyclesLeaveNoPads)
{
    for (int i = 0; i < 5; i++) {
        SCOPED_TRACE(i);
        add_consumer("cycled");
        ASSERT_EQ(stream_bin_link(&handle, "producer", "cycled", nullptr), 0);
        EXPECT_EQ(branches("producer"), 1);
        ASSERT_EQ(stream_bin_remove_bin(&handle, "cycled", nullptr), 0);
        EXPECT_EQ(branches("producer"), 0);
        EXPECT_FALSE(has("cycled"));
    }
}

TEST_F(Bins, NullArguments)
{
    EXPECT_EQ(stream_bin_link(nullptr, "producer", nullptr), 22);
    // The first null stands where the first bin name belongs, so the list is empty; for a removal
    // that is an error.
    EXPECT_EQ(stream_bin_remove_bin(&handle, nullptr, nullptr), 22);
    EXPECT_EQ(stream_bin_create_src_pad(nullptr), 22);
    EXPECT_EQ(stream_bin_remove_pad_linked_src(nullptr), 22);
    EXPECT_EQ(stream_bin_add(nullptr, handle.pipeline), 22);
    GstElement *element = nullptr;
    // A factory that doesn't exist gives 14, while a null factory name is a bad argument and gives
    // 22.
    EXPECT_EQ(stream_create_element("nosuchfactory", &element, "x"), 14);
    EXPECT_EQ(stream_create_element(nullptr, &element, nullptr), 22);
}

TEST_F(Bins, ExistingPartsAreRefusedWithAlreadyExists)
{
    // A pipeline or camera bin that is already there answers 114 before anything is made.
    EXPECT_EQ(stream_flows_pipeline_create(&handle), 114);
    // A simple fakesink bin with the camera bin's name is enough, as the check goes by name. The
    // refusal comes before the camera element is made, so the test needs no camera.
    add_consumer("video_src");
    EXPECT_EQ(stream_v_src_bin_add(&handle), 114);
}

}  // namespace

// A main of its own is needed because GStreamer must be initialised before any fixture makes an
// element. gst_init removes its own options from the arguments before GoogleTest reads the rest.
int main(int argc, char **argv)
{
    gst_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
