// Load client of the SOAP benchmark: sends one SOAP 1.2 request per connection from N client
// threads until M requests are done, and prints requests/s and the latency quantiles.
//     soap_load --port P --body FILE [--clients N] [--requests M] [--host localhost]
//               [--digest USER:PASSWORD]
//     soap_load --settings FILE [--clients N] [--requests M]
// With --digest, the text @SECURITY@ of the body is replaced in every request by a fresh
// WS-Security header: a UsernameToken with a PasswordDigest over a new 16-byte nonce and the
// current UTC time (the server refuses a nonce it has seen).
// With --settings FILE (one "group.key" per line) no SOAP is sent: each request is the floor of
// one device-settings operation, those reads sent straight to wca's bridge on one queue pair
// of its own, as velkor's handler sends them.
// Output, one line: "clients N requests M ok K rps R p50_us A p99_us B". Exit 1 when a request
// was not answered with HTTP 200 (or a read failed).
#include "queue.h"
#include "set_types.h"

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
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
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

std::string base64(const unsigned char *data, size_t len)
{
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A WS-Security header with a fresh PasswordDigest token.
std::string security_header(const std::string &user, const std::string &password)
{
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof nonce);
    char created[32];
    time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    strftime(created, sizeof created, "%Y-%m-%dT%H:%M:%SZ", &utc);
    std::string input(reinterpret_cast<char *>(nonce), sizeof nonce);
    input += created;
    input += password;
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(input.data()), input.size(), digest);
    const std::string profile = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0";
    return "<soap:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
           "oasis-200401-wss-wssecurity-utility-1.0.xsd\"><wsse:UsernameToken><wsse:Username>" + user +
           "</wsse:Username><wsse:Password Type=\"" + profile + "#PasswordDigest\">" +
           base64(digest, sizeof digest) + "</wsse:Password><wsse:Nonce>" + base64(nonce, sizeof nonce) +
           "</wsse:Nonce><wsu:Created>" + created + "</wsu:Created></wsse:UsernameToken></wsse:Security></soap:Header>";
}

// One operation's reads on a pair of its own; true when every reply answered its read.
bool queue_operation(const std::vector<std::pair<std::string, std::string>> &settings)
{
    mqd_t reply = -1, request = -1;
    char name[QUEUE_NAME_SIZE];
    if (get_queues(&reply, name, &request) != 0)
        return false;
    bool ok = true;
    for (const auto &[group, key] : settings) {
        char value[QUEUE_VALUE_SIZE];
        ok = ok && get_value(request, reply, name, group.c_str(), key.c_str(), value) == 0;
    }
    close_queues(reply, name, request);
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    int port = 8080, clients = 1, requests = 200;
    std::string body_file, host = "localhost", digest, settings_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string o = argv[i];
        if (o == "--port") port = atoi(argv[i + 1]);
        else if (o == "--clients") clients = atoi(argv[i + 1]);
        else if (o == "--requests") requests = atoi(argv[i + 1]);
        else if (o == "--body") body_file = argv[i + 1];
        else if (o == "--host") host = argv[i + 1];
        else if (o == "--digest") digest = argv[i + 1];
        else if (o == "--settings") settings_file = argv[i + 1];
    }
    std::vector<std::pair<std::string, std::string>> settings;
    std::ifstream sf(settings_file);
    for (std::string line; std::getline(sf, line);)
        if (size_t dot = line.find('.'); dot != std::string::npos)
            settings.emplace_back(line.substr(0, dot), line.substr(dot + 1));
    if (!settings_file.empty() && settings.empty()) {
        fprintf(stderr, "soap_load: no group.key lines in %s\n", settings_file.c_str());
        return 2;
    }
    std::ifstream f(body_file);
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if ((body.empty() && settings.empty()) || clients < 1 || requests < 1) {
        fprintf(stderr, "usage: soap_load {--port P --body FILE | --settings FILE} [--clients N] [--requests M]\n");
        return 2;
    }
    auto make_request = [&](const std::string &text) {
        return "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
               "\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
               std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
    };
    const std::string request = make_request(body);
    size_t colon = digest.find(':');
    size_t slot = body.find("@SECURITY@");
    if (!digest.empty() && (colon == std::string::npos || slot == std::string::npos)) {
        fprintf(stderr, "soap_load: --digest needs USER:PASSWORD and @SECURITY@ in the body\n");
        return 2;
    }
    // The request to send: the fixed one, or the body with a fresh token.
    auto next_request = [&]() {
        if (digest.empty())
            return request;
        std::string text = body;
        text.replace(slot, 10, security_header(digest.substr(0, colon), digest.substr(colon + 1)));
        return make_request(text);
    };

    std::atomic<int> next{0}, ok{0};
    std::mutex mutex;
    std::vector<double> latencies;
    auto start = clock_type::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&] {
            std::vector<double> mine;
            while (next++ < requests) {
                std::string one = settings.empty() ? next_request() : "";
                auto t0 = clock_type::now();
                if (settings.empty() ? load_request(port, one) : queue_operation(settings))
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
