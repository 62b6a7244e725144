// Paging thread: the four states, the list of pages in progress, the settings chain and the
// decision whether a page plays. A further page that is refused or ends while it starts gives
// way to the pages before it, which keep playing; only an empty list sends the thread back to
// idle. Page starting is bounded by a guard timer, so a lost answer of the service cannot hold
// back calls for good.
#include "multicast.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unistd.h>

#include "logging.h"
#include "wca_commands.h"
#include "wca_threads.h"

namespace {

// Runs paging as a state machine: multicast() receives records and multicast_handle passes each to
// the code of the current state. A page start asks the service for its mode, the answer opens the
// chain of settings, and the last setting leads to multicast_decide, which plays or refuses the
// page; the service's active line then completes the start. The state lives in one multicast_t on
// the thread's stack, so no lock is needed. The page list outlives a single start, which lets a
// page that ends or is refused hand over to the one before it.
constexpr const char *MULTICAST_FILE = "src/multicast";

// A macro rather than a function, so that __func__ and __LINE__ name the place that logs.
#define MULTICAST_LOG(level, code, ...) \
    wca_log(level, code, __func__, MULTICAST_FILE, __LINE__, __VA_ARGS__)

// The settings, in the order they are asked; each answer asks for the next.
constexpr uint8_t multicast_chain[] = {26, 39, 40, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 27, 38};

// The callers in this file ignore the result: a record that cannot be sent is logged here and the
// state change that follows it still happens.
int multicast_send(multicast_t *m, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                   const void *data, uint32_t len)
{
    int error = m->send(m->send_ctx, priority, src, dst, id, data, len);
    if (error != 0)
        MULTICAST_LOG(LOG_ERR, error, "Failed to send message %u to %u", id, dst);
    return error;
}

// The line end is added here, so callers pass the bare command. The length leaves out the
// terminating zero.
void multicast_arcnet(multicast_t *m, const char *command)
{
    std::string line = std::string(command) + "\n";
    multicast_send(m, MULTICAST_PRIORITY_ARCNET, QUEUE_MULTICAST, QUEUE_ARCNET, MSG_ARCNET,
                   line.data(), static_cast<uint32_t>(line.size()));
}

// Controller commands go out as the phone's, whose queue gets the controller's answers.
void multicast_pic(multicast_t *m, unsigned char a, unsigned char b)
{
    const unsigned char data[2] = {a, b};
    multicast_send(m, MULTICAST_PRIORITY_PIC, QUEUE_PHONE, QUEUE_PIC, MSG_PIC_COMMAND, data, 2);
}

void multicast_ask(multicast_t *m, uint8_t key)
{
    multicast_send(m, MULTICAST_PRIORITY_CONFIG, QUEUE_MULTICAST, QUEUE_CONFIG,
                   MSG_CONFIG_GET_KEYS, &key, 1);
}

// The request is the text "ms value", for example "30000 1" for the guard. The value comes back in
// the timer's record and is what tells the page time-out from the guard.
void multicast_timer(multicast_t *m, long long ms, uint32_t value)
{
    if (ms > INT_MAX)
        ms = INT_MAX;
    std::string request = std::to_string(ms) + " " + std::to_string(value);
    multicast_send(m, MULTICAST_PRIORITY_TIMER, QUEUE_MULTICAST, QUEUE_TIMER, MSG_TIMER,
                   request.data(), static_cast<uint32_t>(request.size()));
}

// In group mode the first volume setting serves all channels. In plain mode the channel is the
// index, and one outside 0 to 9 gets volume 0 instead of a read past the array.
unsigned char multicast_volume_of(const multicast_t *m, int channel)
{
    if (m->mode == MULTICAST_MODE_GROUP)
        return m->volume[0];
    if (channel < 0 || channel > 9)
        return 0;
    return m->volume[channel];
}

void multicast_pk(multicast_t *m, int channel)
{
    char text[MULTICAST_PK_SIZE + 8];
    multicast_pk_text(m->mode, channel, text, sizeof text);
    multicast_arcnet(m, text);
}

// Volume and "PK" of a page that plays.
void multicast_play(multicast_t *m, int channel)
{
    multicast_pic(m, 0xA6, multicast_volume_of(m, channel));
    multicast_pk(m, channel);
}

// Frees the list, so no node pointer may be used after this call. Mode and settings stay as they
// were last read.
void multicast_enter_idle(multicast_t *m)
{
    multicast_list_clear(&m->pages);
    m->current_channel = -1;
    m->pk_sent = 0;
    m->listed = 0;
    m->state = MULTICAST_IDLE;
}

// The last page has ended: the service plays nothing and the speaker is released.
void multicast_end_all(multicast_t *m)
{
    multicast_arcnet(m, "PK *");
    multicast_pic(m, 0xA9, 0x02);
    multicast_enter_idle(m);
}

// Begins a page without touching the list: the pages before it stay there and can take over again.
// pk_sent and listed describe this page only and must be reset here, otherwise a give-up would act
// on what the previous start had done.
void multicast_start(multicast_t *m, int channel)
{
    m->current_channel = channel;
    m->pk_sent = 0;
    m->listed = 0;
    multicast_arcnet(m, "VH");
    multicast_timer(m, MULTICAST_GUARD_MS, MULTICAST_TIMER_GUARD);
    m->state = MULTICAST_PAGE_STARTING;
}

// The starting page is given up. With pages before it, the most recent of them plays again;
// otherwise the thread goes idle, with "PK *" first when end_service says so.
void multicast_give_up(multicast_t *m, bool end_service)
{
    // Only an entry that this start added may be removed. It has to go before the last node is
    // looked up, or the page just given up would be found and played again.
    if (m->listed) {
        delete delete_node(&m->pages, m->current_channel);
        m->listed = 0;
    }
    multicast_node_t *last = get_last_node(&m->pages);
    if (last) {
        m->current_channel = last->channel;
        m->pk_sent = 0;
        multicast_play(m, last->channel);
        m->state = MULTICAST_PAGE_ACTIVE;
        return;
    }
    if (end_service)
        multicast_arcnet(m, "PK *");
    multicast_enter_idle(m);
}

// The channel of a page line; -1 is logged and the line dropped.
int multicast_line_channel(const message_t *record)
{
    int channel = parse_channel_number(record->data);
    if (channel == -1)
        MULTICAST_LOG(LOG_ERR, EINVAL, "Dropping a page line without a channel");
    return channel;
}

void multicast_page_status(multicast_t *m, uint8_t status)
{
    multicast_send(m, MULTICAST_PRIORITY_STATUS, QUEUE_MULTICAST, QUEUE_PHONE, MSG_PAGE_STATUS,
                   &status, 1);
}

long multicast_number(const char *text)
{
    return std::strtol(text, nullptr, 10);
}

// Runs when the last setting of the chain has arrived, since it needs the mode, the volumes and
// the allowed groups. A refused page goes through multicast_give_up, so an earlier page may
// already be playing again when "SC" is sent.
void multicast_decide(multicast_t *m)
{
    int channel = m->current_channel;
    if (m->mode == MULTICAST_MODE_PLAIN) {
        multicast_play(m, channel);
        m->pk_sent = 1;
        // listed becomes 1 only when the entry was really added. If memory ran out the page plays
        // all the same, but a later give-up then has no entry to remove.
        m->listed = add_node(&m->pages, channel) == 0;
    } else if (multicast_group_allowed(m->allowed_groups, channel)) {
        multicast_play(m, channel);
        m->pk_sent = 1;
        m->listed = add_node(&m->pages, channel) == 0;
    } else {
        multicast_give_up(m, false);
    }
    multicast_arcnet(m, "SC");
}

// The first byte is the key and the rest its value. A key without a value leaves the old setting,
// except for the enabled flag, and still moves the chain on; stopping there would leave the page
// waiting for the guard timer.
void multicast_config_value(multicast_t *m, const message_t *record)
{
    if (record->len < 1)
        return;
    uint8_t key = static_cast<uint8_t>(record->data[0]);
    const char *value = record->data + 1;
    bool present = record->len > 1;
    switch (key) {
    // The flag is a byte of value 1, not the character "1".
    case MULTICAST_KEY_ENABLED:
        // A false flag comes as the key alone.
        m->enabled = present && value[0] == 1;
        break;
    case MULTICAST_KEY_TIMEOUT:
        if (present)
            m->timeout_flags = static_cast<uint8_t>(multicast_number(value) & 0xFF);
        break;
    case MULTICAST_KEY_TIMEOUT_VALUE:
        if (present)
            m->timeout_value = static_cast<uint8_t>(multicast_number(value) & 0xFF);
        break;
    case MULTICAST_KEY_GROUPS:
        if (present)
            m->allowed_groups = static_cast<uint32_t>(std::strtoul(value, nullptr, 10));
        break;
    case MULTICAST_KEY_PRIORITY:
        if (present)
            m->priority = static_cast<int>(multicast_number(value) & 0xFF);
        break;
    default:
        if (key >= MULTICAST_KEY_VOLUME0 && key <= MULTICAST_KEY_VOLUME9 && present) {
            long v = multicast_number(value);
            // Limits the volume to 0 to 64: "80" is stored as 64 and "-5" as 0.
            m->volume[key - MULTICAST_KEY_VOLUME0] =
                static_cast<uint8_t>(v < 0 ? 0 : v > long{MULTICAST_VOLUME_MAX} ? long{MULTICAST_VOLUME_MAX} : v);
        }
        break;
    }
    // The priority is the last key of the chain, so there is nothing more to ask and the decision
    // follows at once.
    if (key == MULTICAST_KEY_PRIORITY) {
        multicast_decide(m);
        return;
    }
    // Looks up the key's successor: 26 is followed by 39, and 37 by 27. The bound i + 1 keeps the
    // read of the next element inside the array. A key that is not in the chain asks for nothing.
    for (size_t i = 0; i + 1 < sizeof multicast_chain; i++)
        if (multicast_chain[i] == key) {
            multicast_ask(m, multicast_chain[i + 1]);
            break;
        }
}

void multicast_vh_answer(multicast_t *m, const message_t *record)
{
    // The fourth character decides: "VH F" means plain mode, while another character there or a
    // shorter line means group mode.
    m->mode = record->len >= 4 && record->data[3] == 'F' ? MULTICAST_MODE_PLAIN : MULTICAST_MODE_GROUP;
    // Plain channels index the ten volume settings, so any other channel is given up before the
    // settings are asked.
    if (m->mode == MULTICAST_MODE_PLAIN && (m->current_channel < 0 || m->current_channel > 9)) {
        MULTICAST_LOG(LOG_ERR, EINVAL, "Plain page channel %d has no volume setting, page given up",
                      m->current_channel);
        multicast_give_up(m, false);
        return;
    }
    multicast_ask(m, multicast_chain[0]);
}

// A call in progress while a page starts: the page wins by its channel against the priority.
void multicast_call(multicast_t *m)
{
    // The modes rank channels in opposite directions, and a tie goes to the call. With priority 5,
    // plain channel 3 wins and 5 loses; in group mode 6 wins and 5 loses. The initial priority of
    // -1 lets no plain channel from 0 to 9 win.
    bool page_wins = m->mode == MULTICAST_MODE_PLAIN ? m->current_channel < m->priority
                                                     : m->current_channel > m->priority;
    if (page_wins)
        multicast_arcnet(m, "CE");
    else
        multicast_give_up(m, false);
}

// Text without a number must give -1, because strtol returns 0 for it and 0 is the value of the
// page time-out.
long multicast_timer_value(const message_t *record)
{
    char *end = nullptr;
    long value = std::strtol(record->data, &end, 10);
    if (record->len == 0 || end == record->data)
        return -1;
    return value;
}

// Only one page starts at a time: a further MSG_PAGE_START falls to the default branch and is
// dropped.
void multicast_starting(multicast_t *m, const message_t *record)
{
    switch (record->id) {
    case MSG_ARCNET:
        if (std::strncmp(record->data, "VH", 2) == 0)
            multicast_vh_answer(m, record);
        break;
    case MSG_CONFIG_VALUE:
        multicast_config_value(m, record);
        break;
    case MSG_CALL_INCOMING:
    case MSG_CALL_CONNECTED:
    case MSG_CALL_RINGING:
        multicast_call(m);
        break;
    case MSG_PAGE_ACTIVE:
        if (multicast_line_channel(record) == -1)
            break;
        if (m->enabled) {
            multicast_pic(m, 0xA9, 0x04);
            // The setting is in seconds and the timer takes milliseconds, so 180 becomes 180000.
            multicast_timer(m, static_cast<long long>(m->timeout_value) * 1000, MULTICAST_TIMER_PAGE);
            // The entry stays in the list and from now on belongs to the page being played; only
            // the mark of the starting page is cleared.
            m->listed = 0;
            m->state = MULTICAST_PAGE_ACTIVE;
        } else {
            // The page's own entry is removed before the list is tested, otherwise it would count
            // as an earlier page and the speaker would not be released. Clearing listed keeps
            // multicast_give_up from deleting a second time.
            if (m->listed) {
                delete delete_node(&m->pages, m->current_channel);
                m->listed = 0;
            }
            if (is_empty(&m->pages))
                multicast_pic(m, 0xA9, 0x02);  // no earlier page keeps the speaker
            multicast_give_up(m, false);
        }
        break;
    case MSG_PAGE_END: {
        int channel = parse_channel_number(record->data);
        m->ended_channel = channel;
        if (channel != m->current_channel && find_node(&m->pages, channel)) {
            delete delete_node(&m->pages, channel);  // an earlier page; the new one still starts
            break;
        }
        multicast_give_up(m, true);
        break;
    }
    case MSG_TIMER:
        if (record->src == QUEUE_TIMER && multicast_timer_value(record) == MULTICAST_TIMER_GUARD) {
            MULTICAST_LOG(LOG_ERR, ETIMEDOUT, "Page on channel %d did not start, given up",
                          m->current_channel);
            // "PK *" is needed only when this start had already sent a "PK"; before that the
            // service was not told to play it.
            multicast_give_up(m, m->pk_sent != 0);
        }
        break;
    case MSG_PAGE_STATUS:
        multicast_page_status(m, MULTICAST_STATUS_STARTING);
        break;
    default:
        break;
    }
}

// Only the end of the last page in the list changes what is heard. With pages 2 and 5 listed, the
// end of 5 plays 2 again, while the end of 2 just removes its entry and 5 goes on.
void multicast_page_end(multicast_t *m, const message_t *record)
{
    int channel = parse_channel_number(record->data);
    m->ended_channel = channel;
    multicast_node_t *last = get_last_node(&m->pages);
    if (!last)
        return multicast_end_all(m);
    // Compared before the deletion, because last may be the very node that is freed on the next
    // line. Deleting null, when the channel is not listed, does nothing.
    bool playing = last->channel == channel;
    delete delete_node(&m->pages, channel);
    last = get_last_node(&m->pages);
    if (!last)
        return multicast_end_all(m);
    if (playing) {
        m->current_channel = last->channel;
        multicast_play(m, last->channel);
    }
}

void multicast_timeout(multicast_t *m)
{
    if (m->mode == MULTICAST_MODE_GROUP) {
        // Group pages carry no time-out of their own: bit 0 ends every page.
        if (m->timeout_flags & 1)
            multicast_end_all(m);
        return;
    }
    // In plain mode bit n of the flags ends channel n: flags 5, bits 0 and 2, removes channels 0
    // and 2. The flags are one byte, so channels 8 and 9 have no bit and stay.
    for (int n = 0; n <= 9; n++)
        if (n < 8 && (m->timeout_flags & (1u << n)))
            delete delete_node(&m->pages, n);
    multicast_node_t *last = get_last_node(&m->pages);
    if (!last)
        return multicast_end_all(m);
    // The last page left is named to the service again, whether or not it was the one playing
    // before. Only "PK" is sent here, without the volume.
    m->current_channel = last->channel;
    multicast_pk(m, last->channel);
}

void multicast_active(multicast_t *m, const message_t *record)
{
    switch (record->id) {
    case MSG_PAGE_START: {
        int channel = multicast_line_channel(record);
        // A repeated start line for a page already in progress is ignored, which also keeps a
        // channel from being listed twice.
        if (channel != -1 && !find_node(&m->pages, channel))
            multicast_start(m, channel);
        break;
    }
    case MSG_PAGE_END:
        multicast_page_end(m, record);
        break;
    case MSG_TIMER:
        if (record->src == QUEUE_TIMER && multicast_timer_value(record) == MULTICAST_TIMER_PAGE)
            multicast_timeout(m);
        break;
    case MSG_PAGE_STATUS:
        multicast_page_status(m, MULTICAST_STATUS_ACTIVE);
        break;
    default:
        break;
    }
}

} // namespace

// Does not look for duplicates; that is up to the caller. The list owns the new node.
int add_node(multicast_list_t *list, int channel)
{
    multicast_node_t *node = new (std::nothrow) multicast_node_t{channel, nullptr};
    if (!node)
        return ENOMEM;
    // tail points at the link to be filled, so an empty list, where that link is head itself,
    // needs no case of its own.
    multicast_node_t **tail = &list->head;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return 0;
}

multicast_node_t *find_node(multicast_list_t *list, int channel)
{
    for (multicast_node_t *n = list->head; n; n = n->next)
        if (n->channel == channel)
            return n;
    return nullptr;
}

// Removes the first match only. Walking over the links instead of the nodes lets the head be
// unlinked like any other entry.
multicast_node_t *delete_node(multicast_list_t *list, int channel)
{
    for (multicast_node_t **link = &list->head; *link; link = &(*link)->next) {
        if ((*link)->channel == channel) {
            multicast_node_t *node = *link;
            *link = node->next;
            node->next = nullptr;
            return node;
        }
    }
    return nullptr;
}

multicast_node_t *get_last_node(multicast_list_t *list)
{
    multicast_node_t *n = list->head;
    while (n && n->next)
        n = n->next;
    return n;
}

bool is_empty(const multicast_list_t *list) { return list->head == nullptr; }

void multicast_list_clear(multicast_list_t *list)
{
    while (list->head) {
        multicast_node_t *n = list->head;
        // The next node is read before the current one is freed.
        list->head = n->next;
        delete n;
    }
}

// "(3)" gives 3, and "(2:1A)" gives 2 * 256 + 26 - 25 = 513.
int parse_channel_number(const char *text)
{
    const char *open = std::strchr(text, '(');
    if (!open)
        return -1;
    const char *close = std::strchr(open + 1, ')');
    if (!close || close == open + 1)
        return -1;
    std::string inside(open + 1, close);
    size_t colon = inside.find(':');
    // The whole text must consist of allowed digits, so "(3 )" gives -1. Six characters at most
    // keep the result within int: 999999 * 256 + 0xFFFFFF is about 273 million.
    auto all = [](const std::string &s, int (*is)(int)) {
        if (s.empty() || s.size() > 6)
            return false;
        // The characters are taken as unsigned because isdigit and isxdigit are undefined for
        // negative values other than EOF.
        for (unsigned char c : s)
            if (!is(c))
                return false;
        return true;
    };
    if (colon == std::string::npos)
        return all(inside, isdigit) ? std::atoi(inside.c_str()) : -1;
    std::string a = inside.substr(0, colon);
    std::string b = inside.substr(colon + 1);
    if (!all(a, isdigit) || !all(b, isxdigit))
        return -1;
    return std::atoi(a.c_str()) * 256 + static_cast<int>(std::strtol(b.c_str(), nullptr, 16)) - 25;
}

// The reverse of parse_channel_number: 513 in group mode has 2 in its high byte and 1 in its low
// byte, and 1 + 25 is 1A in hexadecimal, which gives "PK 2:1A".
void multicast_pk_text(int mode, int channel, char *out, size_t size)
{
    char text[32];
    if (mode == MULTICAST_MODE_GROUP)
        std::snprintf(text, sizeof text, "PK %d:%X", (channel >> 8) & 0xFF, (channel & 0xFF) + 25);
    else
        std::snprintf(text, sizeof text, "PK %d", channel);
    // The text is cut to 9 characters even when the buffer is larger, and to less when it is
    // smaller. A size of 0 writes nothing, not even the terminator.
    if (size > MULTICAST_PK_SIZE)
        size = MULTICAST_PK_SIZE;
    if (size == 0)
        return;
    size_t n = std::strlen(text);
    if (n > size - 1)
        n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

bool multicast_group_allowed(uint32_t groups, int channel)
{
    if (channel == static_cast<int>(MULTICAST_GROUP_ANY))
        return true;
    // The range is tested before the shift, since shifting by a negative count is undefined.
    // Groups 5, bits 0 and 2, allows channels 1 and 3.
    return channel >= 1 && channel <= 24 && (groups & (1u << (channel - 1))) != 0;
}

// Overwrites the whole state without freeing a list, so a state in use must go through
// multicast_destroy first. The values set here hold until the first chain of answers replaces
// them.
void multicast_init(multicast_t *m, multicast_send_fn send, void *send_ctx)
{
    *m = multicast_t{};
    m->send = send;
    m->send_ctx = send_ctx;
    m->state = MULTICAST_STARTING_UP;
    m->mode = MULTICAST_MODE_PLAIN;
    m->enabled = 1;
    m->allowed_groups = 0;
    m->priority = -1;
    m->timeout_flags = 1;
    m->timeout_value = 180;
    m->current_channel = -1;
    m->ended_channel = -1;
}

void multicast_destroy(multicast_t *m) { multicast_list_clear(&m->pages); }

// A record with id 0 is ignored in every state.
void multicast_handle(multicast_t *m, const message_t *record)
{
    if (record->id == 0)
        return;
    switch (m->state) {
    // The first record, whatever it is, only triggers "SQ" and the move to idle; its own content
    // is not served.
    case MULTICAST_STARTING_UP:
        multicast_arcnet(m, "SQ");
        multicast_enter_idle(m);
        break;
    case MULTICAST_IDLE:
        // An active line seen while idle starts a page as well, so a page whose start line was not
        // served is still picked up.
        if (record->id == MSG_PAGE_START || record->id == MSG_PAGE_ACTIVE) {
            int channel = multicast_line_channel(record);
            if (channel != -1)
                multicast_start(m, channel);
        } else if (record->id == MSG_PAGE_STATUS) {
            multicast_page_status(m, MULTICAST_STATUS_IDLE);
        }
        break;
    case MULTICAST_PAGE_STARTING:
        multicast_starting(m, record);
        break;
    case MULTICAST_PAGE_ACTIVE:
        multicast_active(m, record);
        break;
    default:
        multicast_enter_idle(m);
        break;
    }
}

namespace {

// ctx is the address of the router's queue descriptor, a local of multicast() that stays valid
// because the thread function never returns.
int multicast_send_router(void *ctx, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                          const void *data, uint32_t len)
{
    return message_send_buffer(*static_cast<mqd_t *>(ctx), priority, src, dst, id, data, len);
}

} // namespace

void *multicast(void *queue_table)
{
    const mqd_t *queues = wca_thread_queues(queue_table);
    mqd_t own = queues[QUEUE_MULTICAST];
    mqd_t router = queues[QUEUE_DAEMON];
    multicast_t m;
    multicast_init(&m, multicast_send_router, &router);
    for (;;) {
        message_t record;
        int error = message_receive(own, &record);
        if (error != 0) {
            // EINTR means a signal interrupted the wait, not that the queue failed, so it is
            // neither logged nor followed by a pause.
            if (error != EINTR) {
                MULTICAST_LOG(LOG_ERR, error,
                              "Multicast thread failed to receive message, current state %d",
                              m.state);
                usleep(100000);  // a queue that keeps failing must not fill the log
            }
            continue;
        }
        multicast_handle(&m, &record);
    }
    return nullptr;
}
