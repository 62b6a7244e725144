// The discovery thread's clock wait against an injected time source, and the type side of the
// probe match (the scope side reads wca and is covered end to end).
#include "wsdd.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
// Readings handed out by fake_now. The list must hold at least one entry, because the fallback
// index is size() - 1.
std::vector<time_t> clock_readings;
size_t clock_at;
int pauses;
// Steps through the readings and then repeats the last one, so a single reading stands for a clock
// that stays put.
time_t fake_now() { return clock_readings[clock_at < clock_readings.size() ? clock_at++ : clock_readings.size() - 1]; }
void fake_pause(unsigned seconds)
{
    EXPECT_EQ(seconds, 1u);
    pauses++;
}
} // namespace

TEST(WsddClock, WaitsAtMostTenPassesForAClockPast2018)
{
    // The floor is inclusive: 1514789999 costs one pause and 1514790000 is accepted. With three
    // low readings before 1700000000 the fourth look succeeds, hence three passes.
    const struct {
        const char *name;
        std::vector<time_t> readings;
        int passes;
    } cases[] = {
        {"clock set", {1514790000}, 0},
        {"at the floor", {1514789999, 1514790000}, 1},
        {"2017-01-01 all along", {1483228800}, 10},
        {"set by NTP on the fourth look", {1483228800, 1483228801, 1483228802, 1700000000}, 3},
        {"zero", {0}, 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes keep their state in globals, so each case has to reset the readings, the
        // position and the pause count.
        clock_readings = c.readings;
        clock_at = 0;
        pauses = 0;
        EXPECT_EQ(wsdd_wait_for_clock_with(fake_now, fake_pause), c.passes);
        EXPECT_EQ(pauses, c.passes);
    }
}

TEST(WsddProbe, TypesMatchBySubstringAndEmptyProbesMatch)
{
    // One matching word is enough, and a word may match inside a longer one:
    // dn:NetworkVideoTransmitter is found within tdn:NetworkVideoTransmitter.
    const char *device = "tdn:NetworkVideoTransmitter tds:Device";
    const struct {
        const char *types;
        const char *scopes;
        int match;
    } cases[] = {
        {nullptr, nullptr, 1},
        {"", "", 1},
        {"  ", nullptr, 1},
        {"tdn:NetworkVideoTransmitter", nullptr, 1},
        {"dn:NetworkVideoTransmitter", nullptr, 1},
        {"tds:Device", "", 1},
        {"tdn:NetworkVideoDisplay tds:Device", nullptr, 1},
        {"tdn:NetworkVideoDisplay", nullptr, 0},
        {"tdn:NetworkVideoDisplay  tdn:Other", nullptr, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.types ? c.types : "(none)") + "|" + (c.scopes ? c.scopes : "(none)"));
        EXPECT_EQ(wsdd_probe_matches(device, c.types, c.scopes), c.match);
    }
}
