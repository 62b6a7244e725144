// Thermal thread (thread 11, reads queue 14): reads the SoC temperature from
// /sys/devices/virtual/thermal/thermal_zone0/temp (millidegrees, decimal text) every check
// interval, turns it into a thermal level 0..5 with five thresholds and a hysteresis, and on a
// change of level tells the stream thread (MSG_THERMAL_LEVEL to queue 7, the level in decimal)
// and writes a status text into the MIB object 254.43.6.4.
// Settings: key 57 thermal.check_interval (s), 59 thermal.threshold_limits (degrees, comma
// separated), 58 thermal.hystersis_temp (degrees), read one after the other at each start.
#pragma once

#include <cstddef>
#include <cstdint>

#include "message.h"

enum : uint32_t {
    THERMAL_LEVELS = 5,          // thresholds, and the highest level
    THERMAL_KEY_INTERVAL = 57,
    THERMAL_KEY_HYSTERESIS = 58,
    THERMAL_KEY_THRESHOLDS = 59,
    THERMAL_CONFIG_PRIORITY = 12,
    THERMAL_LEVEL_PRIORITY = 13,
    THERMAL_TIMER_PRIORITY = 5,
};

inline constexpr const char THERMAL_MIB_OID[] = "254.43.6.4";
inline constexpr const char THERMAL_DEFAULT_THRESHOLDS[] = "80,85,90,95,105";

struct thermal_config_t {
    int interval;                      // seconds between checks
    int thresholds[THERMAL_LEVELS];    // millidegrees
    int hysteresis;                    // millidegrees
};

// The three remembered levels; they belong to the process and outlive a restart of the thread.
struct thermal_levels_t {
    int hysteresis_level = 0;   // level of the hysteresis rule
    int last_measured = -1;     // so the first check always publishes
    int last_published = 0;     // only for the log line
};

// Sends one record through the router; 0 or an errno value.
typedef int (*thermal_send_fn)(void *ctx, unsigned priority, uint32_t src, uint32_t dst,
                               uint32_t id, const char *data, uint32_t len);
// Writes one MIB object (mibclient_set_oid in the daemon); 0 or an error.
typedef int (*thermal_mib_fn)(const char *oid, const char *value);

enum thermal_phase_t : int {
    THERMAL_WAIT_INTERVAL = 0,    // asked for key 57
    THERMAL_WAIT_THRESHOLDS,      // asked for key 59
    THERMAL_WAIT_HYSTERESIS,      // asked for key 58
    THERMAL_RUNNING,              // settings read, check timer armed
};

struct thermal_t {
    thermal_send_fn send;
    void *ctx;
    thermal_mib_fn mib;
    thermal_levels_t *levels;
    thermal_phase_t phase;
    thermal_config_t config;
};

// Reads the temperature in millidegrees: 0, or the error of the open, the read, 14 for a read
// of fewer than 4 or more than 15 bytes, 22 for a text that is not an optionally signed decimal
// number with an optional line end.
int thermal_measure_temp(int *temp);

// Parses an optionally signed decimal number of millidegrees, with one optional "\n" after it.
// 0, or 22 for anything else (the empty text included).
int thermal_parse_temp(const char *text, size_t len, int *temp);

// Classifies temp by the thresholds and the hysteresis, starting from the remembered level of
// levels, which becomes the result. 0, or 22 without configuration, levels or result.
int thermal_validate_temp_range(const thermal_config_t *config, thermal_levels_t *levels,
                                int temp, int *level);

// Reads comma-separated degrees into table (millidegrees), at most size values; returns how
// many were given. A piece that does not begin with a number ends the list. Missing places
// take the highest threshold given (0 when none is), so the top levels are reached above it.
int thermal_parse_levels(const char *text, int *table, size_t size);

// Measures, classifies and publishes on a change of level; the first error.
int thermal_check_temperatures(thermal_t *t);

// Sends the level to the stream thread and writes its status text into the MIB; logs each
// failure and goes on. 0 or the first error.
int thermal_publish_state_change(thermal_t *t, int level, int temp);

// The MIB status text of a level, with the temperature in whole degrees.
void thermal_status_text(int level, int temp, char *text, size_t size);

// Sends the ready message and asks for the first setting.
void thermal_start(thermal_t *t);

// Serves one record: settings answers from queue 11 (only the key asked for), and MSG_TIMER
// expiries from queue 12 once the settings are read. Others are ignored.
void thermal_handle(thermal_t *t, const message_t *record);

// Thread entry; takes the daemon's table of queue descriptors. Ends on a failed receive,
// asking the daemon for a restart.
void *thermal(void *queue_table);
