// Stand-in entry functions for the worker threads whose components are not
// built yet. Each thread stand-in announces itself with the thread table's ready text (so the
// ready chain runs to its end) and then reads its own queue, logging the head of every record
// it gets. A component that is built replaces its function here by its own file.
#include "wca.h"
#include "wca_threads.h"

#include "logging.h"

namespace {

void *placeholder_run(void *queue_table, uint32_t n)
{
    const mqd_t *queue = wca_thread_queues(queue_table);
    const wca_thread_row_t &row = wca_thread_table[n];
    wca_log(LOG_WARNING, 0, __func__, "src/placeholders", __LINE__,
            "%s is not built yet: placeholder reads queue %u", row.name, row.queue);
    if (row.ready_text)
        message_send(queue[QUEUE_DAEMON], 13, row.queue, QUEUE_DAEMON, MSG_THREAD_READY, "%s",
                     row.ready_text);
    message_t record;
    for (;;) {
        int error = message_receive(queue[row.queue], &record);
        if (error != 0)
            return nullptr;
        wca_log(LOG_WARNING, 0, __func__, "src/placeholders", __LINE__,
                "placeholder %s got id %u from %u to %u, %u bytes", row.name, record.id,
                record.src, record.dst, record.len);
    }
}

} // namespace

void *diagnostics_thread(void *q) { return placeholder_run(q, THREAD_DIAGNOSTICS); }

