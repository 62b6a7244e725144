// Request server of velkor (see soap.h). The listener accepts with a 1-second time-out and puts
// each socket into a ring of five slots (a full ring is waited on in steps of at most 1 s, until
// a worker takes a socket); five workers, each on its own copy of the listener's
// context, take sockets from the ring and serve one request per connection. The ring is the
// only shared state, guarded by one mutex and one condition variable. Workers stop
// cooperatively: the listener sets the stop flag under the lock and wakes them all, and each
// ends after the request it is serving (bounded by the connection time-outs), so no thread
// ever unlocks a mutex another thread holds.
#include "soap.h"

#include "logging.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#define SOAP_SRC "soap"

volatile int loop = 1;
volatile int shutdown_requested = 0;

namespace {

pthread_mutex_t critical_section;
pthread_cond_t queue_condition_variable;
pthread_cond_t slot_condition_variable;    // signalled when a worker takes a socket
SOAP_SOCKET queue[SOAP_RING_SLOTS];
int queue_ptrs[2];                  // take index, put index
bool queue_stop;                    // workers end when set (under critical_section)
thread_local bool shutdown_after_answer;    // set by the operation on this worker

int ring_next(int index)
{
    return (index + 1) % SOAP_RING_SLOTS;
}

bool soap_ring_full()
{
    return ring_next(queue_ptrs[1]) == queue_ptrs[0];
}

// Puts a socket into the ring. A full ring is waited on for at most 1 s (until a worker takes
// a socket); false when it is still full.
bool soap_ring_put(SOAP_SOCKET s)
{
    pthread_mutex_lock(&critical_section);
    if (soap_ring_full()) {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 1;
        while (soap_ring_full() &&
               pthread_cond_timedwait(&slot_condition_variable, &critical_section, &deadline) == 0) {
        }
    }
    bool placed = !soap_ring_full();
    if (placed) {
        queue[queue_ptrs[1]] = s;
        queue_ptrs[1] = ring_next(queue_ptrs[1]);
        pthread_cond_signal(&queue_condition_variable);
    }
    pthread_mutex_unlock(&critical_section);
    return placed;
}

// Waits for the next socket; SOAP_INVALID_SOCKET once the workers are to stop.
SOAP_SOCKET soap_ring_take()
{
    pthread_mutex_lock(&critical_section);
    while (queue_ptrs[0] == queue_ptrs[1] && !queue_stop)
        pthread_cond_wait(&queue_condition_variable, &critical_section);
    SOAP_SOCKET s = SOAP_INVALID_SOCKET;
    if (!queue_stop) {
        s = queue[queue_ptrs[0]];
        queue_ptrs[0] = ring_next(queue_ptrs[0]);
        pthread_cond_signal(&slot_condition_variable);
    }
    pthread_mutex_unlock(&critical_section);
    return s;
}

// Closes the sockets still waiting in the ring when the server ends.
void soap_ring_drain()
{
    pthread_mutex_lock(&critical_section);
    while (queue_ptrs[0] != queue_ptrs[1]) {
        close(queue[queue_ptrs[0]]);
        queue_ptrs[0] = ring_next(queue_ptrs[0]);
    }
    pthread_mutex_unlock(&critical_section);
}

void *soap_processor(void *arg)
{
    struct soap *soap = static_cast<struct soap *>(arg);
    for (;;) {
        SOAP_SOCKET s = soap_ring_take();
        if (!soap_valid_socket(s))
            break;
        soap->socket = s;
        shutdown_after_answer = false;
        soap_serve(soap);
        if (shutdown_after_answer)
            soap_shutdown();
        soap_destroy(soap);
        soap_end(soap);
        if (soap_valid_socket(soap->socket))
            soap_closesock(soap);
    }
    return nullptr;
}

struct soap_worker {
    pthread_t thread;
    struct soap *context;
};

// Binds port 8080 on every IPv4 interface: eleven attempts, waiting 2, 4, ... 22 s after the
// failures. 0 or 107.
int soap_bind_port(struct soap *soap)
{
    for (int attempt = 1; attempt <= SOAP_BIND_ATTEMPTS; attempt++) {
        if (soap_valid_socket(soap_bind(soap, nullptr, SOAP_PORT, SOAP_BACKLOG)))
            return 0;
        velkor_log(3, 107, __func__, SOAP_SRC, __LINE__,
                   "failed to create socket for soap thread: %d attempts left..",
                   SOAP_BIND_ATTEMPTS - attempt);
        sleep(2 * attempt);
    }
    return 107;
}

// Serves until the run flag is cleared; 0, or the error that ended the server.
int soap_serve_loop(struct soap *soap, volatile int *run)
{
    int error = soap_bind_port(soap);
    if (error)
        return error;
    if ((error = pthread_mutex_init(&critical_section, nullptr)))
        return velkor_log(3, error, __func__, SOAP_SRC, __LINE__, "failed to init mutex for critical_section");
    pthread_condattr_t monotonic;
    pthread_condattr_init(&monotonic);
    pthread_condattr_setclock(&monotonic, CLOCK_MONOTONIC);
    if ((error = pthread_cond_init(&queue_condition_variable, nullptr))) {
        pthread_mutex_destroy(&critical_section);
        return velkor_log(3, error, __func__, SOAP_SRC, __LINE__, "failed to init condition variable for queue");
    }
    error = pthread_cond_init(&slot_condition_variable, &monotonic);
    pthread_condattr_destroy(&monotonic);
    if (error) {
        pthread_cond_destroy(&queue_condition_variable);
        pthread_mutex_destroy(&critical_section);
        return velkor_log(3, error, __func__, SOAP_SRC, __LINE__, "failed to init condition variable for queue");
    }
    queue_ptrs[0] = queue_ptrs[1] = 0;
    queue_stop = false;

    soap_worker workers[SOAP_WORKERS];
    int started = 0;
    for (; started < SOAP_WORKERS; started++) {
        workers[started].context = soap_copy(soap);
        if (!workers[started].context) {
            error = velkor_log(3, ENOMEM, __func__, SOAP_SRC, __LINE__, "pthread create failed for thread %d", started + 1);
            break;
        }
        if ((error = pthread_create(&workers[started].thread, nullptr, soap_processor, workers[started].context))) {
            velkor_log(3, error, __func__, SOAP_SRC, __LINE__, "pthread create failed for thread %d", started + 1);
            soap_free(workers[started].context);
            break;
        }
    }

    while (!error && *run) {
        SOAP_SOCKET s = soap_accept(soap);
        if (!soap_valid_socket(s))
            continue;
        soap->socket = SOAP_INVALID_SOCKET;     // the worker owns it now
        bool placed = soap_ring_put(s);
        while (!placed && *run)
            placed = soap_ring_put(s);
        if (!placed)
            close(s);                           // the server ends before a slot was free
    }

    pthread_mutex_lock(&critical_section);
    queue_stop = true;
    pthread_cond_broadcast(&queue_condition_variable);
    pthread_mutex_unlock(&critical_section);
    for (int i = 0; i < started; i++) {
        pthread_join(workers[i].thread, nullptr);
        soap_end(workers[i].context);
        soap_free(workers[i].context);
    }
    soap_ring_drain();
    pthread_cond_destroy(&slot_condition_variable);
    pthread_cond_destroy(&queue_condition_variable);
    pthread_mutex_destroy(&critical_section);
    return error;
}

} // namespace

void *soap_thread(void *arg)
{
    volatile int *run = static_cast<volatile int *>(arg);
    struct soap *soap = soap_new2(SOAP_XML_INDENT | SOAP_XML_NOTYPE, SOAP_XML_INDENT | SOAP_XML_NOTYPE);
    if (!soap) {
        velkor_log(3, ENOMEM, __func__, SOAP_SRC, __LINE__, "Error on soap thread, exiting...");
        return nullptr;
    }
    soap->fget = soap_http_get;
    soap->accept_timeout = -1000000;            // 1 s, so a cleared run flag is seen soon
    soap->recv_timeout = SOAP_IO_TIMEOUT_S;     // a silent client frees its worker
    soap->send_timeout = SOAP_IO_TIMEOUT_S;
    soap->socket_flags = MSG_NOSIGNAL;          // a client that hangs up early ends nothing

    int error = soap_serve_loop(soap, run);
    if (error)
        velkor_log(3, error, __func__, SOAP_SRC, __LINE__, "Error on soap thread, exiting...");
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return nullptr;
}

void soap_shutdown()
{
    shutdown_requested = 1;
    loop = 0;
}

void soap_shutdown_after_answer()
{
    shutdown_after_answer = true;
}

int soap_http_get(struct soap *soap)
{
    const char *query = strchr(soap->path, '?');
    if (!query || strcmp(query, "?wsdl") != 0)
        return SOAP_GET_METHOD;
    soap->http_content = "text/xml";
    if (soap_response(soap, SOAP_FILE) ||
        soap_send_raw(soap, reinterpret_cast<const char *>(schemas_wendro_q_series_wsdl),
                      schemas_wendro_q_series_wsdl_len - 1) ||
        soap_end_send(soap)) {
        soap_closesock(soap);
        return soap->error;
    }
    return soap_closesock(soap);
}

int soap_validate_localhost_endpoint(struct soap *soap)
{
    if (!soap)
        return 99;
    if (strcmp(soap->endpoint, "http://localhost:8080/") != 0)
        return -1;
    struct sockaddr_storage peer;
    socklen_t len = sizeof peer;
    if (getpeername(soap->socket, reinterpret_cast<struct sockaddr *>(&peer), &len) != 0 ||
        peer.ss_family != AF_INET)
        return -1;
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(&peer);
    return in->sin_addr.s_addr == htonl(INADDR_LOOPBACK) ? 0 : -1;
}

// A client that sends a SOAP Fault as its request gets no answer.
extern "C" int SOAP_ENV__Fault(struct soap *, char *, char *, char *, struct SOAP_ENV__Detail *,
                               struct SOAP_ENV__Code *, struct SOAP_ENV__Reason *, char *,
                               char *, struct SOAP_ENV__Detail *)
{
    return SOAP_OK;
}
