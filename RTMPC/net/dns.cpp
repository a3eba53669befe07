/*
 * Turns a host name into an IP address text without blocking the caller: dns_query_start answers
 * IPv4 and IPv6 literals at once and otherwise starts a thread that runs getaddrinfo for IPv4, and
 * the caller polls with dns_query_poll until the result leaves 1. The two threads share only the
 * DnsContext, whose status, list and error fields change under its mutex. Whichever side finishes
 * last frees it: dns_query_done flags a lookup still running as abandoned, and the thread then
 * frees the context when it returns.
 */
#include "RTMPC/net/dns.h"

#include "RTMPC/core/rtmpc.h"
#include "RTMPC/core/thread.h"
#include "RTMPC/core/util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Shared by a query and its resolver thread. host is the thread's own copy of the name, so the
// thread never touches the DnsQuery, which may be freed before the lookup ends.
struct DnsContext {
    pthread_mutex_t mutex;
    char* host;
    struct addrinfo* list;
    int32_t status; // 1 pending, 0 resolved, 2 failed
    int32_t abandoned;
    int32_t error;
    int32_t system_error;
};

namespace {
void context_free(DnsContext* c)
{
    if (c->list)
        freeaddrinfo(c->list);
    free(c->host);
    rtmpc_mutex_destroy(&c->mutex);
    free(c);
}

void* resolver_main(void* arg)
{
    DnsContext* c = static_cast<DnsContext*>(arg);
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(c->host, nullptr, &hints, &list);
    // errno is read straight after getaddrinfo, before the mutex calls can change it. It only
    // matters for EAI_SYSTEM.
    int systemError = rc == EAI_SYSTEM ? errno : 0;
    pthread_mutex_lock(&c->mutex);
    if (c->abandoned) {
        pthread_mutex_unlock(&c->mutex);
        if (list)
            freeaddrinfo(list);
        context_free(c);
        return nullptr;
    }
    c->list = list;
    c->status = (rc == 0 && list) ? 0 : 2;
    // A success with an empty list still fails, reported as EAI_NONAME so the error text has a
    // reason.
    c->error = rc == 0 && !list ? EAI_NONAME : rc;
    c->system_error = systemError;
    pthread_mutex_unlock(&c->mutex);
    return nullptr;
}
} // namespace

int dns_is_ipv4_address(const char* hostname)
{
    if (!hostname)
        return 0;
    unsigned a, b, c, d;
    char tail;
    if (sscanf(hostname, "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4)
        return 0;
    if (a < 1 || a > 255 || b > 255 || c > 255 || d > 255)
        return 0;
    char printed[32];
    snprintf(printed, sizeof(printed), "%u.%u.%u.%u", a, b, c, d);
    return strcmp(printed, hostname) == 0 ? 1 : 0;
}

DnsQuery* dns_query_start(const char* hostname)
{
    DnsQuery* q = static_cast<DnsQuery*>(calloc(1, sizeof(DnsQuery)));
    if (!q)
        return nullptr;
    if (!hostname) {
        rtmpc_log("[E] %s: %s is NULL", "dns_query_start", "hostname");
        q->result = 2;
        return q;
    }
    q->hostname = util_strdup(hostname);
    struct in6_addr literal6;
    // Literals need no lookup: the query is resolved at once with no context and platform 0, so
    // polling just returns 0.
    if (dns_is_ipv4_address(hostname) || inet_pton(AF_INET6, hostname, &literal6) == 1) {
        q->ip = util_strdup(hostname);
        q->result = 0;
        rtmpc_log("[.] DNS query of a resolved IP address [%s]", hostname);
        return q;
    }
    DnsContext* c = static_cast<DnsContext*>(calloc(1, sizeof(DnsContext)));
    if (!c) {
        q->result = 2;
        return q;
    }
    rtmpc_mutex_init(&c->mutex);
    c->host = util_strdup(hostname);
    c->status = 1;
    q->context = c;
    q->result = 1;
    // If the thread cannot start, no thread owns the context, so it is freed here and the query
    // fails with error 0.
    if (!rtmpc_thread_start(nullptr, "DNSResolver", resolver_main, c, 0)) {
        q->context = nullptr;
        context_free(c);
        q->result = 2;
        return q;
    }
    q->platform = 1;
    return q;
}

int dns_query_poll(DnsQuery* q)
{
    if (!q) {
        rtmpc_log("[E] %s: %s is NULL", "dns_query_poll", "query");
        return 2;
    }
    if (q->result != 0 && q->result != 1) {
        rtmpc_log("[W]: %s called with result of %d", "dns_query_poll", q->result);
        return q->result;
    }
    if (q->result == 1 && !q->platform) {
        rtmpc_log("[E]: %s was called, but platform code wasn't initialized.", "dns_query_poll");
        return q->result;
    }
    // Once status leaves 1, the outcome is copied into the query, so later polls return it without
    // touching the context. Only the first listed address is used.
    if (q->result == 1) {
        DnsContext* c = q->context;
        pthread_mutex_lock(&c->mutex);
        int32_t status = c->status;
        if (status == 0) {
            char text[INET6_ADDRSTRLEN] = {0};
            int version = 4;
            struct addrinfo* a = c->list;
            if (a->ai_family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof(text));
            } else {
                version = 6;
                inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(a->ai_addr)->sin6_addr, text, sizeof(text));
            }
            rtmpc_log("[.] DNS lookup result: IPv%d address: %s [%s]", version, text, q->hostname);
            q->ip = util_strdup(text);
        } else if (status == 2) {
            q->error = c->error;
            q->system_error = c->system_error;
        }
        pthread_mutex_unlock(&c->mutex);
        q->result = status;
    }
    return q->result;
}

char* dns_get_ip_str(DnsQuery* q)
{
    if (!q) {
        rtmpc_log("[E] %s: %s is NULL", "dns_get_ip_str", "query");
        return nullptr;
    }
    if (q->result != 0) {
        rtmpc_log("[E] Requesting IP from a pending or failed DNS query.");
        return nullptr;
    }
    return util_strdup(q->ip);
}

void dns_query_done(DnsQuery* q)
{
    if (!q) {
        rtmpc_log("[E] %s: %s is NULL", "dns_query_done", "query");
        return;
    }
    if (DnsContext* c = q->context) {
        pthread_mutex_lock(&c->mutex);
        // A pending lookup still needs the context, so it is only flagged here and the thread
        // frees it.
        if (c->status == 1) {
            // The lookup is still running: its thread frees the context when it returns.
            c->abandoned = 1;
            pthread_mutex_unlock(&c->mutex);
        } else {
            // Unlocked before context_free, which destroys the mutex.
            pthread_mutex_unlock(&c->mutex);
            context_free(c);
        }
    }
    free(q->hostname);
    free(q->ip);
    free(q);
}

const char* dns_query_error_text(const DnsQuery* q)
{
    if (!q || !q->hostname || !q->hostname[0])
        return "no host name given";
    if (q->error == EAI_SYSTEM && q->system_error)
        return strerror(q->system_error);
    if (q->error)
        return gai_strerror(q->error);
    return "the lookup could not be started";
}
