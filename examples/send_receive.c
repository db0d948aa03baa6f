/* Sends one request packet from one UDP socket to another on 127.0.0.1 and
 * receives it: the header as it arrives, its body, the statistics. */
#define _POSIX_C_SOURCE 200809L
#include <corvane/corvane.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* A UDP socket bound to a free port of 127.0.0.1; its address in *addr. */
static int loopback_socket(rpc__addr_t *addr)
{
    struct sockaddr_in sin;
    socklen_t len = sizeof sin;
    struct timeval wait = {5, 0};
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return -1;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (struct sockaddr *)&sin, sizeof sin) != 0 ||
        getsockname(s, (struct sockaddr *)&sin, &len) != 0 ||
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
        close(s);
        return -1;
    }
    memset(addr, 0, sizeof *addr);
    memcpy(&addr->sa, &sin, sizeof sin);
    addr->len = sizeof sin;
    return s;
}

int main(void)
{
    static const char message[] = "hello over the packet layer";
    rpc__addr_t to, from, ignored;
    rpc__pkt_t *out, *in;
    int sender, receiver, result;

    receiver = loopback_socket(&to);
    sender = loopback_socket(&ignored);
    if (receiver < 0 || sender < 0) {
        perror("socket");
        return 1;
    }

    /* The header: version 4, a request, the body's length; the send writes
     * the local data representation into it. */
    out = rpc__alloc_pkt(sizeof message);
    memset(&out->hdr, 0, sizeof out->hdr);
    out->hdr.rpc_vers = rpc__version;
    out->hdr.ptype = rpc__request_ptype;
    out->hdr.len = sizeof message;
    out->hdr.seq = 1;
    memcpy(out->body, message, sizeof message);
    if (rpc__sendto(sender, out, &to, NULL) != rpc__send_ok) {
        perror("rpc__sendto");
        return 1;
    }

    in = rpc__alloc_pkt(1024);
    result = rpc__recvfrom(receiver, in, rpc__pkt_hdr_size + 1024, &from, NULL);
    if (result != rpc__unpack_ok) {
        fprintf(stderr, "rpc__recvfrom: result %d\n", result);
        return 1;
    }
    printf("received a %s packet, sequence %u, %u body bytes: %s\n", rpc__pkt_name(in->hdr.ptype),
           (unsigned)in->hdr.seq, (unsigned)in->hdr.len, (const char *)in->body);
    printf("packets sent %u, received %u\n", (unsigned)rpc__stats.pkts_sent, (unsigned)rpc__stats.pkts_rcvd);

    rpc__free_pkt(out);
    rpc__free_pkt(in);
    close(sender);
    close(receiver);
    return 0;
}
