#pragma once
// Host-name lookup on a thread of its own ("DNSResolver"), polled by the socket stream on the run
// loop. IPv4 only.

#include <pthread.h>
#include <cstdint>

struct DnsContext;

struct DnsQuery {
    char* hostname;
    char* ip;
    int32_t result; // 0 resolved, 1 pending, 2 failed
    int32_t platform; // 1 when a resolver thread was started
    DnsContext* context;
    // Why a failed lookup failed: the resolver's getaddrinfo code (0 when it was not asked, as
    // for a missing or empty name), and errno for EAI_SYSTEM.
    int32_t error;
    int32_t system_error;
};

DnsQuery* dns_query_start(const char* hostname);
int dns_is_ipv4_address(const char* hostname);
int dns_query_poll(DnsQuery* query);
char* dns_get_ip_str(DnsQuery* query);
void dns_query_done(DnsQuery* query);
// Why a failed query failed, in words ("Name or service not known", "no host name given", ...).
const char* dns_query_error_text(const DnsQuery* query);
