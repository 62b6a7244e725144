// Request server of velkor: the listener on TCP 8080, the ring of accepted sockets, the five
// workers, the GET handler that serves the device-settings WSDL, and the local-only rule of
// the device-settings service.
#pragma once

#include "soap_generated.h"

// Port and size of the request server.
constexpr int SOAP_PORT = 8080;
constexpr int SOAP_BACKLOG = 100;
constexpr int SOAP_WORKERS = 5;
constexpr int SOAP_RING_SLOTS = 5;          // at most SOAP_RING_SLOTS - 1 sockets wait
constexpr int SOAP_BIND_ATTEMPTS = 11;
constexpr int SOAP_IO_TIMEOUT_S = 5;        // receive and send time-out of a connection

// Run flag of the service threads (1 at start) and the reboot request; written by
// soap_shutdown, read by the threads without a lock (a stale read delays the end by one accept
// time-out at most).
extern volatile int loop;
extern volatile int shutdown_requested;

// Thread body of the request server; arg points to the run flag. Returns null.
void *soap_thread(void *arg);

// Asks the daemon to end its service threads and reboot the device (SystemReboot).
void soap_shutdown();

// Marks the request being served on this worker: once its answer has been sent whole, the
// worker calls soap_shutdown.
void soap_shutdown_after_answer();

// gSOAP's GET callback: answers "<path>?wsdl" with the device-settings WSDL (HTTP 200,
// text/xml); any other GET gives SOAP_GET_METHOD, which gSOAP refuses.
int soap_http_get(struct soap *soap);

// The local-only rule of the device-settings service: 0 when the request's endpoint is exactly
// "http://localhost:8080/" and the connection's peer is 127.0.0.1, -1 otherwise, 99 without a
// context. The peer is read from the connection's socket itself.
int soap_validate_localhost_endpoint(struct soap *soap);
