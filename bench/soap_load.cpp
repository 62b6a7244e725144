// Load client of the SOAP benchmark: sends one SOAP 1.2 request per connection from N client
// threads until M requests are done, and prints requests/s and the latency quantiles.
//     soap_load --port P --body FILE [--clients N] [--requests M] [--host localhost]
// Output, one line: "clients N requests M ok K rps R p50_us A p99_us B". Exit 1 when a request
// was not answered with HTTP 200.
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using clock_type = std::chrono::steady_clock;

namespace {

// One request on a new connection; true on an HTTP 200 answer read to its end.
bool load_request(int port, const std::string &request)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
              send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buf[8192];
    ssize_t n;
    while (ok && (n = recv(s, buf, sizeof buf, 0)) > 0)
        answer.append(buf, static_cast<size_t>(n));
    close(s);
    return ok && answer.rfind("HTTP/1.1 200", 0) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 8080, clients = 1, requests = 200;
    std::string body_file, host = "localhost";
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--port") port = atoi(argv[i + 1]);
        else if (o == "--clients") clients = atoi(argv[i + 1]);
        else if (o == "--requests") requests = atoi(argv[i + 1]);
        else if (o == "--body") body_file = argv[i + 1];
        else if (o == "--host") host = argv[i + 1];
    }
    std::ifstream f(body_file);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (body.empty() || clients < 1 || requests < 1) {
        fprintf(stderr, "usage: soap_load --port P --body FILE [--clients N] [--requests M]\n");
        return 2;
    }
    std::string request = "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
                          "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

    std::atomic<int> next{0}, ok{0};
    std::mutex mutex;
    std::vector<double> latencies;
    auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&] {
            std::vector<double> mine;
            while (next++ < requests) {
                auto t0 = clock_type::now();
                if (load_request(port, request))
                    ok++;
                mine.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
            }
            std::lock_guard<std::mutex> lock(mutex);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    }
    for (std::thread &t : threads)
        t.join();
    double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    std::sort(latencies.begin(), latencies.end());
    auto quantile = [&](double q) { return latencies[static_cast<size_t>(q * static_cast<double>(latencies.size() - 1))]; };
    printf("clients %d requests %d ok %d rps %.1f p50_us %.0f p99_us %.0f\n", clients, requests, ok.load(),
           requests / seconds, quantile(0.5), quantile(0.99));
    return ok == requests ? 0 : 1;
}
