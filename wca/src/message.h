// Message layer of wca: the record that travels on the POSIX queues of the bus and the calls
// that send, forward and receive it. A record travels as its 16-byte head followed by exactly
// `len` data bytes, in the processor's own byte order; a queue message holds at most 256
// bytes, so at most 240 data bytes travel. Every call returns 0 or a positive errno value and
// logs its failures through wca_log with the file "src/message".
#pragma once

#include <cstddef>
#include <cstdint>
#include <mqueue.h>

enum : uint32_t {
    MESSAGE_HEAD_SIZE = 16,     // src, dst, id, len
    MESSAGE_DATA_SIZE = 256,    // size of message_t::data
    MESSAGE_QUEUE_MSGSIZE = 256, // mq_msgsize of every queue of the bus
    MESSAGE_QUEUE_MAXMSG = 64,  // mq_maxmsg of every queue of the bus
    MESSAGE_MAX_DATA = MESSAGE_QUEUE_MSGSIZE - MESSAGE_HEAD_SIZE, // 240
    MESSAGE_SEND_ATTEMPTS = 5,
};

// One message record; copied by value into and out of queues. After every receive
// data[len] is 0, so text data reads as a NUL-terminated string.
struct message_t {
    uint32_t src;  // queue number of the sender; replies go there
    uint32_t dst;  // destination queue number; 0 = broadcast, 10 = the daemon itself
    uint32_t id;   // message id (wca_commands.h)
    uint32_t len;  // number of valid data bytes
    char data[MESSAGE_DATA_SIZE];
};
static_assert(sizeof(message_t) == MESSAGE_HEAD_SIZE + MESSAGE_DATA_SIZE, "message_t layout");

// Formats the data as text into a 255-byte buffer (the NUL is not sent) and sends it with
// message_send_buffer. A format error gives 5, a text of 255 characters or more gives 90;
// nothing is sent then. Outside text is passed as an argument of "%s", never as the format.
int message_send(mqd_t mq, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                 const char *format, ...) __attribute__((format(printf, 6, 7)));

// Sends a record with `len` bytes of binary data: up to 5 attempts on the non-blocking queue
// with waits of 1..4 ms between them; after the fifth failure the record is logged (head and
// length, never the data) and dropped. A len above 256 is refused with 90 before any attempt;
// 241..256 fail every attempt and are dropped the same way.
int message_send_buffer(mqd_t mq, unsigned priority, uint32_t src, uint32_t dst, uint32_t id,
                        const void *data, uint32_t len);

// Resends a received record unchanged (head and len data bytes), same 5 attempts and waits.
int message_forward(mqd_t mq, unsigned priority, const message_t *record);

// Blocks until one well-formed record has been read from the queue. A queue message shorter
// than the head, or whose len exceeds the bytes received, is logged and dropped, and the wait
// goes on.
int message_receive(mqd_t mq, message_t *record);

// Waits at most ms milliseconds for one record: 0, 110 when nothing (well-formed) came, 22 for
// a null record, or the errno of the failed wait or read (EINTR reaches the caller).
int message_timedreceive(mqd_t mq, message_t *record, int ms);

// Reads one record from a queue known to be readable (up to 5 attempts). A malformed queue
// message is logged and dropped with 74 (EBADMSG).
int message_get(mqd_t mq, message_t *record);
