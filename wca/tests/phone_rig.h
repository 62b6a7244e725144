// Test rig for the phone's handler: plays the router, the configuration thread (answers key
// requests from the key table, with overrides, in the order asked) and the timer thread (arms
// timers, fires them on demand; a 1-ms request expires at once), records every record the
// phone sends in a short text form, and counts the pauses instead of sleeping.
//
// Text forms: "pic a9 04" (controller command bytes), "cc CA" (call-control line, its line end
// dropped; "cc17 ..." when sent for the sound-file thread), "timer 18 180000", "key 12",
// "relay 04", "stream 7", "notify 14 1001 9" (type, text, source), "page", "led 01 f0 00",
// "audio PF=chime.wsf", "self 75", "ready phone", "ack 6 75" (to another queue: dst, id).
#pragma once

#include "config.h"
#include "message.h"
#include "phone.h"
#include "wca_commands.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

class PhoneRig {
public:
    PhoneRig() { phone_init(&p, send, sleep, clock, this); }

    // The stored text of key n, as in a key file ("true", "508293", "entry_phone").
    void set(int key, const std::string &stored) { overrides[key] = stored; }

    // The thread's start, then the stand-in's first registration report: idle, settings read.
    void start_registered()
    {
        phone_start(&p);
        deliver(MSG_REGISTERED, "NR[REGISTERED]");
    }

    // One record from src, then everything it set off (key answers, self posts, 1-ms timers).
    void deliver(uint32_t id, const std::string &data = "", uint32_t src = QUEUE_ARCNET)
    {
        message_t r{};
        r.src = src;
        r.dst = QUEUE_PHONE;
        r.id = id;
        r.len = static_cast<uint32_t>(data.size());
        std::memcpy(r.data, data.data(), data.size());
        inbox.push_back(r);
        run();
    }

    // The expiry of timer n (armed or not).
    void fire(int n)
    {
        armed.erase(n);
        deliver(MSG_TIMER, std::to_string(n), QUEUE_TIMER);
    }

    bool is_armed(int n) const { return armed.count(n) != 0; }
    int armed_ms(int n) const { return armed.count(n) ? armed.at(n) : -1; }

    void run()
    {
        for (int guard = 0; !inbox.empty() && guard < 10000; guard++) {
            message_t r = inbox.front();
            inbox.pop_front();
            phone_handle(&p, &r);
        }
    }

    size_t mark() const { return sent.size(); }

    // Everything sent since `from`, in the text forms above.
    std::vector<std::string> since(size_t from = 0) const
    {
        return std::vector<std::string>(sent.begin() + static_cast<long>(from), sent.end());
    }

    // Only the records whose text form begins with one of the prefixes; the indicator
    // (0xA0, sent with every idle record) is left out unless asked for.
    std::vector<std::string> only(size_t from, std::initializer_list<const char *> prefixes) const
    {
        std::vector<std::string> out;
        for (size_t i = from; i < sent.size(); i++)
            for (const char *prefix : prefixes)
                if (sent[i].rfind(prefix, 0) == 0 &&
                    (sent[i].rfind("pic a0", 0) != 0 || std::strcmp(prefix, "pic a0") == 0)) {
                    out.push_back(sent[i]);
                    break;
                }
        return out;
    }

    // The calls' commands: controller (without the indicator), call-control, stream, relay codes.
    std::vector<std::string> commands(size_t from) const { return only(from, {"pic", "cc", "stream"}); }

    bool has(const std::string &text, size_t from = 0) const
    {
        for (size_t i = from; i < sent.size(); i++)
            if (sent[i] == text)
                return true;
        return false;
    }
    int count(const std::string &text, size_t from = 0) const
    {
        int n = 0;
        for (size_t i = from; i < sent.size(); i++)
            n += sent[i] == text;
        return n;
    }

    phone_t p;
    std::map<int, std::string> overrides;
    std::vector<std::string> sent;
    std::deque<message_t> inbox;
    std::map<int, int> armed;
    unsigned slept_ms = 0;
    time_t now = 0;
    bool answer_keys = true;   // false: key requests are recorded, never answered

private:
    static std::string hex(const char *data, uint32_t len)
    {
        std::string out;
        for (uint32_t i = 0; i < len; i++) {
            char b[4];
            std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", static_cast<unsigned char>(data[i]));
            out += b;
        }
        return out;
    }

    void answer_key(int key)
    {
        message_t r{};
        r.src = QUEUE_CONFIG;
        r.dst = QUEUE_PHONE;
        r.id = MSG_CONFIG_VALUE;
        std::string stored = overrides.count(key) ? overrides[key] : conf_data[key].default_value;
        r.data[0] = static_cast<char>(key);
        r.len = 1 + static_cast<uint32_t>(config_convert_value(conf_data[key].type, stored.c_str(),
                                                               r.data + 1, 200));
        inbox.push_back(r);
    }

    static int send(void *ctx, unsigned, uint32_t src, uint32_t dst, uint32_t id, const void *data,
                    uint32_t len)
    {
        auto *rig = static_cast<PhoneRig *>(ctx);
        const char *d = static_cast<const char *>(data);
        std::string text(d ? d : "", d ? len : 0);
        std::string form;
        switch (dst) {
        case QUEUE_PIC: form = "pic " + hex(d, len); break;
        case QUEUE_ARCNET:
            while (!text.empty() && text.back() == '\n')
                text.pop_back();
            form = (src == QUEUE_AUDIO_FILE_MGR ? "cc17 " : "cc ") + text;
            break;
        case QUEUE_TIMER: {
            int ms = 0, n = 0;
            std::sscanf(text.c_str(), "%d %d", &ms, &n);
            form = "timer " + std::to_string(n) + " " + std::to_string(ms);
            if (ms <= 1) {
                rig->armed.erase(n);
                message_t r{};
                r.src = QUEUE_TIMER;
                r.id = MSG_TIMER;
                std::string v = std::to_string(n);
                r.len = static_cast<uint32_t>(v.size());
                std::memcpy(r.data, v.data(), v.size());
                rig->inbox.push_back(r);
            } else {
                rig->armed[n] = ms;
            }
            break;
        }
        case QUEUE_CONFIG:
            form = "key " + std::to_string(static_cast<unsigned char>(d[0]));
            if (rig->answer_keys)
                rig->answer_key(static_cast<unsigned char>(d[0]));
            break;
        case QUEUE_RELAY: form = "relay " + hex(d, len); break;
        case QUEUE_STREAM: form = "stream " + std::to_string(id) + (len ? " " + text : ""); break;
        case QUEUE_NOTIFICATION: {
            notification_t n{};
            std::memcpy(&n, d, len < sizeof n ? len : sizeof n);
            form = "notify " + std::to_string(n.type) + " " + n.text + " " + std::to_string(src);
            break;
        }
        case QUEUE_MULTICAST: form = "page"; break;
        case QUEUE_LED: form = "led " + hex(d, len); break;
        case QUEUE_AUDIO_FILE_MGR: form = "audio " + text; break;
        case QUEUE_PHONE: {
            form = "self " + std::to_string(id);
            message_t r{};
            r.src = QUEUE_PHONE;
            r.id = id;
            r.len = len;
            std::memcpy(r.data, d, len);
            rig->inbox.push_back(r);
            break;
        }
        case QUEUE_DAEMON: form = "ready " + text; break;
        case QUEUE_TT: form = "tt " + std::to_string(id) + " " + text; break;
        default: form = "ack " + std::to_string(dst) + " " + std::to_string(id); break;
        }
        rig->sent.push_back(form);
        return 0;
    }
    static void sleep(void *ctx, unsigned ms) { static_cast<PhoneRig *>(ctx)->slept_ms += ms; }
    static time_t clock(void *ctx) { return static_cast<PhoneRig *>(ctx)->now; }
};
