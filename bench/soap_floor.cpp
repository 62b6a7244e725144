// Floor of the SOAP benchmark: a minimal gSOAP server on the same engine library, flags and
// context modes as velkor (indented XML, no xsi:type, one request per connection, 1-s accept
// time-out, 5-s I/O time-outs), with one trivial operation and five workers fed from its accept
// loop, and none of velkor's code.
//     soap_floor [--port N]      (default 8081; runs until killed)
#include <stdsoap2.h>

extern "C" {
#include "floorH.h"
#include "Floor.nsmap"
}

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <vector>

extern "C" int floor__Ping(struct soap *, char *text, char **answer)
{
    *answer = text;
    return SOAP_OK;
}

int main(int argc, char **argv)
{
    int port = 8081;
    for (int i = 1; i + 1 < argc; i++)
        if (!strcmp(argv[i], "--port"))
            port = atoi(argv[i + 1]);
    int modes = SOAP_XML_INDENT | SOAP_XML_NOTYPE;
    struct soap *soap = soap_new2(modes, modes);
    soap->accept_timeout = -1000000;
    soap->recv_timeout = soap->send_timeout = 5;
    soap->socket_flags = MSG_NOSIGNAL;
    if (!soap_valid_socket(soap_bind(soap, nullptr, port, 100))) {
        soap_print_fault(soap, stderr);
        return 1;
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<SOAP_SOCKET> sockets;
    std::vector<std::thread> workers;
    for (int i = 0; i < 5; i++) {
        workers.emplace_back([&, copy = soap_copy(soap)] {
            for (;;) {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] { return !sockets.empty(); });
                copy->socket = sockets.front();
                sockets.pop_front();
                lock.unlock();
                soap_serve(copy);
                soap_destroy(copy);
                soap_end(copy);
            }
        });
    }
    for (;;) {
        SOAP_SOCKET s = soap_accept(soap);
        if (!soap_valid_socket(s))
            continue;
        soap->socket = SOAP_INVALID_SOCKET;
        std::lock_guard<std::mutex> lock(mutex);
        sockets.push_back(s);
        ready.notify_one();
    }
}
