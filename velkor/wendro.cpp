// Entry of velkor, the SOAP daemon: banner, daemon, the default media profiles, the probe of wca's request queue, the
// service threads, and the reboot of the device when an ONVIF client asked for one.
#include "device_path.h"
#include "logging.h"
#include "onvif/onvif.h"
#include "queue.h"
#include "soap.h"
#include "wsdd.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

#define WENDRO_SRC "wendro"

namespace {

constexpr int WENDRO_PROBE_ATTEMPTS = 5;

// Opens and closes one queue pair to wca, five attempts with pauses of 1 to 5 s. 0, or the
// code of the last attempt (1: no request queue, 2: no reply queue).
int wendro_probe_wca()
{
    int error = 0;
    for (int attempt = 1; attempt <= WENDRO_PROBE_ATTEMPTS; attempt++) {
        mqd_t reply_mq = -1, request_mq = -1;
        char reply_name[QUEUE_NAME_SIZE] = "";
        error = get_queues(&reply_mq, reply_name, &request_mq);
        close_queues(reply_mq, reply_name, request_mq);
        if (!error)
            return 0;
        int left = WENDRO_PROBE_ATTEMPTS - attempt;
        if (left <= 1)
            velkor_log(3, error, __func__, WENDRO_SRC, __LINE__, "Failed to open WCA message queue, %d tries left", left);
        sleep(attempt);
    }
    return error;
}

} // namespace

int main()
{
    velkor_log(4, 0, __func__, WENDRO_SRC, __LINE__, "Wendro kelpd v%d.%d.%lu%02lu%03lu %s", 1, 1, 0UL, 0UL, 0UL,
               "(c) Wendro. SOAP services of the Q-Series door station.");
    if (daemon(1, 0) != 0) {
        int error = errno;
        return velkor_log(3, error, __func__, WENDRO_SRC, __LINE__,
                          "System Error. Failed to daemonize velkor... device may continue to function, "
                          "but quality of service may be degraded..");
    }
    int error = onvif_init();
    if (error)
        return velkor_log(3, error, __func__, WENDRO_SRC, __LINE__, "Error while initalizing onvif files.");
    error = wendro_probe_wca();
    if (error)
        return error;

    pthread_t soap;
    if ((error = pthread_create(&soap, nullptr, soap_thread, const_cast<int *>(&loop))))
        return velkor_log(3, error, __func__, WENDRO_SRC, __LINE__, "failed to start the soap thread");
    pthread_t wsdd;
    if ((error = pthread_create(&wsdd, nullptr, wsdd_thread, const_cast<int *>(&loop))))
        return velkor_log(3, error, __func__, WENDRO_SRC, __LINE__, "failed to start the wsdd thread");
    pthread_join(soap, nullptr);
    pthread_join(wsdd, nullptr);

    velkor_log(3, -1, __func__, WENDRO_SRC, __LINE__, "Velkor is shutting down");
    if (shutdown_requested) {
        velkor_log(3, -1, __func__, WENDRO_SRC, __LINE__, "System reboot now");
        device_reboot();
    }
    return 0;
}
