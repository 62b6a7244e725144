// Timer list and request handling, driven without queues: requests and looks at chosen times,
// expiries recorded by a fake send function.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "timer.h"
#include "timer_manager.h"

namespace {

struct time_case {
    const char *name;
    timer_time_t time;
    uint32_t ms;
    timer_time_t expected;
};

// The milliseconds are split into seconds and a rest. Half a second plus 999 ms is 1499000000 ns,
// so one second is carried and 499000000 remain. UINT32_MAX ms is 4294967 s and 295 ms; with
// 999999999 ns already there the carry gives 4294968 s and 294999999 ns.
TEST(TimerTime, AddCarriesNanosecondsIntoSeconds)
{
    const time_case cases[] = {
        {"zero", {10, 0}, 0, {10, 0}},
        {"below a second", {10, 0}, 999, {10, 999000000}},
        {"999 ms at half a second carries", {10, 500000000}, 999, {11, 499000000}},
        {"exactly to the next second", {10, 500000000}, 500, {11, 0}},
        {"whole seconds", {10, 999999999}, 30000, {40, 999999999}},
        {"largest ms without overflow", {0, 999999999}, UINT32_MAX, {4294968, 294999999}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        timer_time_t t = timer_add_time_values(c.time, c.ms);
        EXPECT_EQ(t.sec, c.expected.sec);
        EXPECT_EQ(t.nsec, c.expected.nsec);
        // The nanoseconds must stay below one second, since a comparison that looks at the seconds
        // first would otherwise order two times wrongly.
        EXPECT_LT(t.nsec, 1000000000u);
    }
}

// A deadline counts as elapsed only when it lies before now; equal times do not. Nanoseconds
// matter only when the seconds are equal: {4, 999999999} is before {5, 0}.
TEST(TimerTime, ElapsedOnlyStrictlyBefore)
{
    struct elapsed_case {
        const char *name;
        timer_time_t deadline, now;
        bool elapsed;
    } cases[] = {
        {"equal is not elapsed", {5, 100}, {5, 100}, false},
        {"one ns before", {5, 99}, {5, 100}, true},
        {"earlier second", {4, 999999999}, {5, 0}, true},
        {"later second", {6, 0}, {5, 999999999}, false},
        {"later ns", {5, 101}, {5, 100}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(timer_check_elapsed(c.deadline, c.now), c.elapsed);
    }
}

// Appending links a node at the end, and removing one hands it back to the caller, who then frees
// it, as with b here. The nodes still linked, a and c, are left to timer_ll_destroy, which also
// leaves the list empty.
TEST(TimerList, AppendAndRemove)
{
    timer_list_t list{};
    EXPECT_EQ(timer_ll_append(nullptr, nullptr), EFAULT);
    EXPECT_EQ(timer_ll_append(&list, nullptr), EFAULT);
    timer_node_t *a = timer_create_node();
    timer_node_t *b = timer_create_node();
    timer_node_t *c = timer_create_node();
    ASSERT_EQ(timer_ll_append(&list, a), 0);
    ASSERT_EQ(timer_ll_append(&list, b), 0);
    ASSERT_EQ(timer_ll_append(&list, c), 0);
    EXPECT_EQ(timer_ll_len(&list), 3u);
    EXPECT_EQ(timer_remove(&list, b), b);
    // Removing a node that is not in the list returns null and changes nothing. b is freed only
    // after this call, so the pointer passed is still valid.
    EXPECT_EQ(timer_remove(&list, b), nullptr);
    EXPECT_EQ(list.head, a);
    EXPECT_EQ(a->next, c);
    timer_node_free(b);
    int visited = 0;
    // The callback is a plain function pointer, so the lambda cannot capture and the counter
    // travels through the context argument.
    timer_foreach(&list, [](timer_node_t *, void *ctx) { ++*static_cast<int *>(ctx); }, &visited);
    EXPECT_EQ(visited, 2);
    timer_ll_destroy(&list);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(timer_ll_len(&list), 0u);
}

// One step of a script: a request at t ms, or a look at t ms with the expiry it must send.
struct step {
    // REQUEST hands the text to the service. LOOK always looks at the list, while LOOK_IF_DUE goes
    // through the limit of 50 ms between looks.
    enum kind { REQUEST, LOOK, LOOK_IF_DUE } kind;
    uint32_t t_ms;
    uint32_t queue;      // REQUEST: src; LOOK: expected expiry queue, 0 for none
    const char *text;    // REQUEST: request data; LOOK: expected value text
    uint32_t live_after; // timers in the list after the step
};

// The steps of a case run in order on one service, so each step depends on the timers and the last
// look left by those before it.
struct script_case {
    const char *name;
    std::vector<step> steps;
};

struct expiry {
    uint32_t queue;
    std::string value;
};

// The value travels as an unsigned number. Casting it back to signed turns 4294967293 into "-3",
// the form in which it was requested.
int record_expiry(void *ctx, uint32_t queue, uint32_t value)
{
    static_cast<std::vector<expiry> *>(ctx)->push_back({queue, std::to_string(int32_t(value))});
    return 0;
}

// Starting at half a second makes the offsets cross a second boundary: a step at 500 ms is {1001,
// 0}, so the scripts also exercise the carry.
const timer_time_t BASE{1000, 500000000};

// A timer is identified by its queue and value together, a request for an existing pair replaces
// its deadline, and one look takes at most one elapsed timer, the first in list order.
TEST(TimerService, Scripts)
{
    // In the periodic case the timer is taken at 30050, so its next deadline is 60050: nothing
    // comes at 60049, and 60051 delivers. In the last case the looks at 20 and 40 are skipped, the
    // one at 60 finds the deadline of 100 still ahead, and those at 80 and 100 are skipped again
    // as less than 50 ms after it. The look at 120 delivers. Requests do not move the time of the
    // last look; if they did, steady traffic would delay expiries without end.
    const script_case cases[] = {
        {"one-shot fires once with its value and leaves the list",
         {{step::REQUEST, 0, 5, "1000 7", 1},
          {step::LOOK, 999, 0, nullptr, 1},
          {step::LOOK, 1000, 0, nullptr, 1}, // equal to the deadline: not yet
          {step::LOOK, 1001, 5, "7", 0},
          {step::LOOK, 5000, 0, nullptr, 0}}},
        {"milliseconds only expire with value 0",
         {{step::REQUEST, 0, 9, "200", 1}, {step::LOOK, 201, 9, "0", 0}}},
        {"re-arm with the same queue and value replaces the timer",
         {{step::REQUEST, 0, 5, "1000 7", 1},
          {step::REQUEST, 500, 5, "5000 7", 1},
          {step::LOOK, 1001, 0, nullptr, 1},
          {step::LOOK, 5501, 5, "7", 0},
          {step::LOOK, 9000, 0, nullptr, 0}}},
        {"the same value from two queues gives two timers",
         {{step::REQUEST, 0, 5, "100 7", 1},
          {step::REQUEST, 0, 9, "100 7", 2},
          {step::LOOK, 101, 5, "7", 1},
          {step::LOOK, 151, 9, "7", 0}}},
        {"periodic re-arms from the moment it is taken",
         {{step::REQUEST, 0, 5, "30000 6 1", 1},
          {step::LOOK, 30050, 5, "6", 1},
          {step::LOOK, 60049, 0, nullptr, 1}, // 30 s from the take, not from the deadline
          {step::LOOK, 60051, 5, "6", 1},
          {step::LOOK, 90052, 5, "6", 1}}},
        {"a periodic timer re-armed without the flag becomes one-shot",
         {{step::REQUEST, 0, 5, "100 6 1", 1},
          {step::LOOK, 101, 5, "6", 1},
          {step::REQUEST, 120, 5, "100 6", 1},
          {step::LOOK, 221, 5, "6", 0},
          {step::LOOK, 400, 0, nullptr, 0}}},
        {"elapsed timers come one per look in list order, not deadline order",
         {{step::REQUEST, 0, 5, "300 1", 1},
          {step::REQUEST, 0, 7, "100 2", 2},
          {step::REQUEST, 0, 9, "200 3", 3},
          {step::LOOK, 400, 5, "1", 2},
          {step::LOOK, 450, 7, "2", 1},
          {step::LOOK, 500, 9, "3", 0}}},
        {"an empty request creates nothing", {{step::REQUEST, 0, 5, "", 0}}},
        {"negative or non-numeric milliseconds expire at the next look",
         {{step::REQUEST, 0, 5, "-20 4", 1},
          {step::REQUEST, 0, 7, "soon 8", 2},
          {step::LOOK, 1, 5, "4", 1},
          {step::LOOK, 2, 7, "8", 0}}},
        {"extra blanks and a fourth number are ignored",
         {{step::REQUEST, 0, 5, "  100   3  0  9", 1}, {step::LOOK, 101, 5, "3", 0}}},
        {"a negative value comes back as typed",
         {{step::REQUEST, 0, 5, "10 -3", 1}, {step::LOOK, 11, 5, "-3", 0}}},
        {"a look after a request waits 50 ms from the last look",
         {{step::REQUEST, 0, 5, "10 1", 1},
          {step::LOOK, 0, 0, nullptr, 1},        // last look at 0
          {step::LOOK_IF_DUE, 40, 0, nullptr, 1}, // elapsed, but only 40 ms since the last look
          {step::LOOK_IF_DUE, 50, 5, "1", 0}}},
        {"requests every 20 ms do not hold a due expiry back",
         {{step::REQUEST, 0, 5, "100 1", 1},
          {step::LOOK, 0, 0, nullptr, 1},
          {step::REQUEST, 20, 7, "5000 2", 2},
          {step::LOOK_IF_DUE, 20, 0, nullptr, 2},
          {step::REQUEST, 40, 7, "5000 2", 2},
          {step::LOOK_IF_DUE, 40, 0, nullptr, 2},
          {step::REQUEST, 60, 7, "5000 2", 2},
          {step::LOOK_IF_DUE, 60, 0, nullptr, 2}, // looks, nothing due yet
          {step::REQUEST, 80, 7, "5000 2", 2},
          {step::LOOK_IF_DUE, 80, 0, nullptr, 2},
          {step::REQUEST, 100, 7, "5000 2", 2},
          {step::LOOK_IF_DUE, 100, 0, nullptr, 2},
          {step::REQUEST, 120, 7, "5000 2", 2},
          {step::LOOK_IF_DUE, 120, 5, "1", 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<expiry> sent;
        timer_service_t svc;
        // Each case gets a fresh service, so no timer or last look time carries over from the case
        // before.
        timer_service_init(&svc, record_expiry, &sent, BASE);
        for (size_t i = 0; i < c.steps.size(); i++) {
            const step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            timer_time_t now = timer_add_time_values(BASE, s.t_ms);
            // Step times are offsets from BASE, not from the previous step.
            sent.clear();
            if (s.kind == step::REQUEST) {
                // The length is passed without the terminator, so the empty request arrives with
                // length 0.
                timer_service_request(&svc, s.queue, s.text, uint32_t(strlen(s.text)), now);
                // A request only changes the list. Even one whose time has already passed is
                // delivered by a later look.
                EXPECT_TRUE(sent.empty());
            } else {
                int taken = s.kind == step::LOOK ? timer_service_look(&svc, now)
                                                 : timer_service_look_if_due(&svc, now);
                if (s.queue == 0) {
                    EXPECT_EQ(taken, 0);
                    EXPECT_TRUE(sent.empty());
                } else {
                    EXPECT_EQ(taken, 1);
                    ASSERT_EQ(sent.size(), 1u);
                    EXPECT_EQ(sent[0].queue, s.queue);
                    EXPECT_EQ(sent[0].value, s.text);
                }
            }
            // The count is checked after every step, which catches a re-arm that adds a second
            // node as well as a one-shot timer that stays after firing.
            EXPECT_EQ(timer_ll_len(&svc.list), s.live_after);
        }
        timer_service_destroy(&svc);
    }
}

// Fails each time but counts the calls, so a test can tell a failed delivery from one that was
// never tried.
int failing_send(void *ctx, uint32_t, uint32_t)
{
    ++*static_cast<int *>(ctx);
    return EAGAIN;
}

// Both timers elapse at 10 ms and are looked at after 100 ms. Each look returns 1 because it took
// a timer, whatever the send returned. The failed expiry is not retried, and the second timer
// still gets its turn at the next look.
TEST(TimerService, FailedExpirySendLosesOnlyThatExpiry)
{
    int attempts = 0;
    timer_service_t svc;
    timer_service_init(&svc, failing_send, &attempts, BASE);
    timer_service_request(&svc, 5, "10 1", 4, BASE);
    timer_service_request(&svc, 5, "10 2", 4, BASE);
    timer_time_t later = timer_add_time_values(BASE, 100);
    EXPECT_EQ(timer_service_look(&svc, later), 1);
    EXPECT_EQ(timer_service_look(&svc, later), 1);
    EXPECT_EQ(attempts, 2);
    EXPECT_EQ(timer_ll_len(&svc.list), 0u);
    timer_service_destroy(&svc);
}

// The values differ, so each request would need a node of its own. The last five come when
// TIMER_MAX_NODES are live and add nothing.
TEST(TimerService, LiveTimersAreBounded)
{
    std::vector<expiry> sent;
    timer_service_t svc;
    timer_service_init(&svc, record_expiry, &sent, BASE);
    for (uint32_t v = 0; v < TIMER_MAX_NODES + 5; v++) {
        std::string text = "1000 " + std::to_string(v);
        timer_service_request(&svc, 5, text.c_str(), uint32_t(text.size()), BASE);
    }
    EXPECT_EQ(timer_ll_len(&svc.list), TIMER_MAX_NODES);
    // A re-arm of an existing timer still works at the bound.
    timer_service_request(&svc, 5, "1 0", 3, BASE);
    // The timer with value 0 had its deadline at 1000 ms and now has it at 1 ms, so it is the only
    // one due at 2 ms. Had the bound been applied to the re-arm as if it were a new timer, this
    // look would find nothing.
    EXPECT_EQ(timer_service_look(&svc, timer_add_time_values(BASE, 2)), 1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].value, "0");
    timer_service_destroy(&svc);
}

} // namespace
