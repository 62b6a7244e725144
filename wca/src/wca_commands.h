// Vocabulary of wca's message bus: queue numbers, thread numbers and message ids shared by
// every thread and by the client roles. A record travels as message_t (message.h); queue n
// is named "/wca_mq<n>". Every text payload travels without its NUL and is read through the
// NUL that every receive leaves at data[len]. Priorities noted below are the senders'; they
// order queue 10 only (the router forwards everything at priority 5).
#pragma once

#include <cstdint>

// Queue numbers (index of the daemon's queue table; the record's src and dst).
enum : uint32_t {
    QUEUE_BROADCAST = 0,       // no queue: a copy to queues 4..9, and 3 while a console is attached
    QUEUE_ARCNET = 1,          // call-control link `arcnet`
    QUEUE_PIC = 2,             // controller board link `pic_thread`
    QUEUE_CONSOLE = 3,         // console thread; also the sender of the console front end and backup manager
    QUEUE_MULTICAST = 4,       // paging `multicast`
    QUEUE_PHONE = 5,           // call handling `phone`
    QUEUE_SOAP = 6,            // SOAP bridge `soap`
    QUEUE_STREAM = 7,          // stream control `stream`
    QUEUE_TT = 8,              // touch tones `tt`
    QUEUE_RELAY = 9,           // door relay `relay`
    QUEUE_DAEMON = 10,         // the router on the main thread
    QUEUE_CONFIG = 11,         // configuration `config`
    QUEUE_TIMER = 12,          // timer service `timer_thread`
    QUEUE_LED = 13,            // LEDs `led`
    QUEUE_THERMAL = 14,        // thermal supervision `thermal`
    QUEUE_DIAGNOSTICS = 15,    // self-tests `diagnostics_thread`
    QUEUE_SPARE = 16,          // created, never read or written
    QUEUE_AUDIO_FILE_MGR = 17, // sound files `audio_file_mgr`
    QUEUE_NOTIFICATION = 18,   // notifications `notification_manager_thread`
};

// Number of queues the daemon creates (1..18) and size of its queue table (index = number).
enum : uint32_t { WCA_QUEUE_COUNT = 18, WCA_QUEUE_TABLE_SIZE = 19 };

// Name format of queue n.
#define WCA_QUEUE_NAME_FORMAT "/wca_mq%d"

// Thread numbers (index of the daemon's thread table; the data byte of MSG_THREAD_RESTART).
enum : uint32_t {
    THREAD_PIC = 0,
    THREAD_TIMER = 1,
    THREAD_CONFIG = 2,
    THREAD_ARCNET = 3,
    THREAD_STREAM = 4,
    THREAD_TT = 5,
    THREAD_RELAY = 6,
    THREAD_PHONE = 7,
    THREAD_CONSOLE = 8,
    THREAD_SOAP = 9,
    THREAD_LED = 10,
    THREAD_THERMAL = 11,
    THREAD_DIAGNOSTICS = 12,
    THREAD_AUDIO_FILE_MGR = 13,
    THREAD_MULTICAST = 14,
    THREAD_NOTIFICATION = 15,
};

enum : uint32_t { WCA_THREAD_COUNT = 16 };

// Message ids. "bc" = broadcast (dst 0); "self" = a thread posting to its own queue.
enum : uint32_t {
    // 1 -> requester: "NA[offline]" or "NE[write failed]"; 2 -> requester: the controller's
    // answer frame ("K" and what follows).
    MSG_REPLY = 0,
    // any -> 12: "%d", "%d %d" or "%d %d %d" (milliseconds, value, periodic flag), prio 5 (11
    // from touch tones); 12 -> requester: the request's value in decimal (expiry).
    MSG_TIMER = 1,
    // 1 -> bc: the "NC" line with "INCO".
    MSG_CALL_INCOMING = 2,
    // 1 -> bc: the "NC" line with "CANC".
    MSG_CALL_CANCELLED = 3,
    // 1 -> bc: the "NC" line with "FAIL".
    MSG_CALL_FAILED = 4,
    // 1 -> bc: the "NC" line with "FAILED_IN_USE".
    MSG_CALL_FAILED_IN_USE = 5,
    // no sender: error text of the last command; handled by the phone thread.
    MSG_ARCNET_ERROR = 6,
    // 5 -> 7: empty.
    MSG_SECURE_MODE_ON = 7,
    // 5 -> 7: empty.
    MSG_ACCESS_GRANTED = 8,
    // 5 -> 7: empty.
    MSG_SECURE_MODE_OFF = 9,
    // 1 -> bc: the "NC" line with "[CON".
    MSG_CALL_CONNECTED = 10,
    // 1 -> bc: the "NC" line with "[NOT".
    MSG_CALL_DISCONNECTED = 11,
    // 1 -> bc: the "NC" line with "RING"; 2 -> sender of the call-progress command: frame "ZR".
    MSG_CALL_RINGING = 12,
    // 1 -> bc: the "NC" line with "BUSY"; 2 -> sender of the call-progress command: frame "ZB".
    MSG_CALL_BUSY = 13,
    // 1 -> bc: the "NC" line with "HELD".
    MSG_CALL_HELD = 14,
    // 1 -> bc: the "NR" line with "[REG".
    MSG_REGISTERED = 15,
    // To queue 10 only, 3 -> 10, prio 5: empty; the console attaches (broadcasts include 3).
    MSG_CONSOLE_ATTACH = 16,
    // Anywhere but queue 10, 1 -> bc: the "NR" line with "[NOT" (registration failure).
    MSG_NOT_REGISTERED = 16,
    // To queue 10 only, 3 -> 10, prio 13: empty; the console detaches.
    MSG_CONSOLE_DETACH = 17,
    // Anywhere but queue 10, 2 -> sender of the call-progress command: frame "ZA".
    MSG_CALL_ANSWERED = 17,
    // 1 -> bc: the "NT" line (the digit is its fourth character).
    MSG_REMOTE_TOUCH_TONE = 18,
    // 5 self: empty.
    MSG_NEXT_NUMBER = 19,
    // 2 -> bc: button frame "o" and a state byte (id = 20 + bit 0 + 2 x bit 4 of the byte).
    MSG_CALL_BUTTON_RELEASED = 20,
    // 2 -> bc: button frame; 5 self (prio 0): empty.
    MSG_CALL_BUTTON_PRESSED = 21,
    // 2 -> bc: button frame.
    MSG_INFO_BUTTON_RELEASED = 22,
    // 2 -> bc: button frame.
    MSG_INFO_BUTTON_PRESSED = 23,
    // 8 -> 5: the far-end digits collected so far (at most 16).
    MSG_TOUCH_TONES = 24,
    // 2 -> sender of the pre-dial command: frame "DD"; 5 self: empty.
    MSG_DIAL = 25,
    // 2 -> sender of the tone command: frame "DT"; 5 self: empty.
    MSG_TONE_DONE = 26,
    // 1 -> bc: the "NV" line (far-end video parameters).
    MSG_VIDEO_PARAMS = 27,
    // 11 -> requester, prio 12: reply to 29: the key byte, then the value (boolean: byte 1 or
    // nothing); reply to 31: "%s=%s" (the request, "=", the value); refusal of a malformed 32.
    MSG_CONFIG_VALUE = 28,
    // 2, 4, 5, 7, 9, 14, 15, 18 -> 11, prio 12: key numbers, one byte each, up to the first 0.
    MSG_CONFIG_GET_KEYS = 29,
    // 6 (prio 13), console (12), 11 for a setter (12) -> 11: "[<file>:]<group>.<key>".
    MSG_CONFIG_GET = 31,
    // 6 (prio 13), console (12), 15 (12) -> 11: "<group>.<key>=<value>".
    MSG_CONFIG_SET = 32,
    // 6, 18 self -> 18, prio 13: empty; acknowledged with an empty 33.
    MSG_NOTIFICATION_CONFIG = 33,
    // 3 (backup manager) -> 11, prio 5: the backup file name; reply 34 with a result text.
    MSG_CONFIG_BACKUP = 34,
    // 3 (backup manager) -> 11, prio 5: the backup file name; reply 35 with a result text.
    MSG_CONFIG_RESTORE = 35,
    // 1, 2, 14 -> 10, prio 13: one byte, the thread number to start again (empty = 0).
    MSG_THREAD_RESTART = 37,
    // 3, 5, 9, 15 -> 2: command code byte and 1..5 argument bytes (the link adds the CR);
    // 15 -> 3: the result text of a console-started self-test.
    MSG_PIC_COMMAND = 38,
    // 2 self, prio 13: empty.
    MSG_PIC_FIRMWARE_UPGRADE = 39,
    // 2 -> sender of the audio-test command: frame "[" and six bytes.
    MSG_PIC_DIAG_RESULT = 40,
    // 2 -> requester: frame "E" and one byte.
    MSG_PIC_ERROR = 41,
    // 2 -> bc: bootloader or exception frame (no thread acts on it).
    MSG_PIC_MODE_LOST = 42,
    // 2 -> bc: frame with the application and bootloader versions (no thread acts on it).
    MSG_PIC_APPLICATION = 43,
    // 4, 5, 6, 17, 2, 11 -> 1 (prio 13 from 2, 6, 11): one command line for the call-control
    // service; reply 45 from 1: the answer line; 1 -> bc: a notification line of no known class.
    MSG_ARCNET = 45,
    // 5 -> 7 "S" (answered "ok"), 6 -> 7 "s" (snapshot, answered "snapshot=<file>" or
    // "error"); the answers come back with id 47 at prio 13.
    MSG_STREAM_COMMAND = 47,
    // 1 (as 7), 2, 5 -> 13: led_command_t, 3 bytes.
    MSG_LED = 48,
    // 14 -> 7, prio 13: "%d", the thermal level 0..5.
    MSG_THERMAL_LEVEL = 53,
    // each thread with a ready text -> 10, prio 13: the ready text; also 7 -> 6
    // "stream_thread.restart=ok".
    MSG_THREAD_READY = 55,
    // 11 -> requester: set refusals "%s conf file is unknown", "%s.%s is not in %s"; 2 ->
    // requester or 3: "Firmware Download Failed", "Forced Firmware Download Failed", "E".
    MSG_TEXT = 56,
    // 5 -> 9, prio 13: one byte, the phone state 1..14; or two bytes 0x0F and 1 (door
    // strike), 2 (on) or 3 (off).
    MSG_PHONE_EVENT = 57,
    // 6 -> 15: "D1" (audio self-test, prio 13) or "D3" and one byte (relay activation time,
    // prio 5); reply 58 "k" from 15 to 6 at prio 13.
    MSG_DIAG = 58,
    // 15 -> 9: "%d", relay activation test in seconds.
    MSG_RELAY_TEST = 59,
    // 5, 6 -> 17: "RD" and a page digit, "DF=<file>" or "PF=<file>"; reply 60: the list
    // text, "K" or "E".
    MSG_AUDIO_FILE = 60,
    // 1 -> bc: the "NF" line with "SOF" (no thread acts on it).
    MSG_FILE_STARTED = 61,
    // 1 -> bc: the "NF" line with "EOF".
    MSG_FILE_ENDED = 62,
    // 6 -> 7, prio 13: "restart".
    MSG_STREAM_RESTART = 63,
    // 7 self, prio 13: "ready" or empty.
    MSG_RTSP_START = 64,
    // 1 -> bc: an "NQ" line of another kind (no thread acts on it).
    MSG_PAGE_EVENT = 68,
    // 1 -> bc: the "NQ" line with "START(".
    MSG_PAGE_START = 69,
    // 1 -> bc: the "NQ" line with "END("; 4 self: empty.
    MSG_PAGE_END = 70,
    // 1 -> bc: the "NQ" line with "ENABLED(" and "ACTIVE(".
    MSG_PAGE_ACTIVE = 71,
    // 1 -> bc: the "NQ" line with "ENABLED(" (no thread acts on it).
    MSG_PAGE_ENABLED = 72,
    // 1 -> bc: the "NQ" line with "DISABLED(" (no thread acts on it).
    MSG_PAGE_DISABLED = 73,
    // 5 -> 4: empty; reply 74: one byte, 2 idle, 1 starting, 0 active.
    MSG_PAGE_STATUS = 74,
    // 6 -> 5 or 9 (prio 13), 5 self (prio 5): empty; acknowledged with an empty 75.
    MSG_UPDATE_SETTINGS = 75,
    // 6 -> 9, prio 13: empty; reply 76: "%d" (relays found), then ",%s:%s:%s" (name, MAC, IP)
    // per relay.
    MSG_RELAY_DISCOVER = 76,
    // 11 -> 2, prio 13: empty.
    MSG_PIC_CHECK_FIRMWARE = 77,
    // 5 self, prio 0: "test_call_time".
    MSG_TEST_CALL_DUE = 78,
    // 2, 5, 6, 7, 9, 15, 18 -> 18 (prio 0; 13 from 6 and 18): notification_t, 136 bytes (a
    // one-byte type alone reads as a record of that type); reply 79 "0" (sent) or "1"
    // (failed) to a requester other than 18.
    MSG_NOTIFICATION = 79,
};
