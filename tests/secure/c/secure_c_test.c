/* The packet protection's public interface as a C11 program uses it: two
 * sessions over loopback UDP, one protected packet through rpc__sendto and
 * rpc__recvfrom, and the same datagram again, refused as a replay; then the
 * fast paths: a packet sealed from a buffer of its own, sent through the
 * sealed context, received by a session that defers bodies and opened into
 * another buffer. Exit status 0 when all holds, 1 with a message otherwise. */
#include <arpa/inet.h>
#include <corvane/corvane.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#define BODY 100

static int fail(const char *what) {
    fprintf(stderr, "secure_c_test: %s\n", what);
    return 1;
}

static int udp_socket(rpc__addr_t *addr) {
    struct sockaddr_in a;
    struct timeval tv = {5, 0};
    socklen_t len = sizeof addr->sa;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0) return -1;
    if (getsockname(fd, &addr->sa, &len) != 0) return -1;
    addr->len = sizeof addr->sa;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

int main(void) {
    unsigned char k1[secure__key_len], k2[secure__key_len];
    unsigned char out[80 + BODY + secure__trailer_len], in[sizeof out], copy[sizeof out];
    rpc__pkt_t *pkt = (rpc__pkt_t *)out;
    rpc__addr_t to, from, tap_addr;
    rpc__encr_ctx_t *ctx = NULL;
    secure__session_t *a, *b;
    status_t st = 1;
    int s, r, tap, i;
    ssize_t n;

    for (i = 0; i < secure__key_len; ++i) {
        k1[i] = (unsigned char)i;
        k2[i] = (unsigned char)(i * 7 + 1);
    }
    secure__register(42, &st);
    if (st != 0) return fail("register");
    a = secure__open(k1, k2, &st);
    b = secure__open(k2, k1, &st);
    if (a == NULL || b == NULL) return fail("open");
    s = udp_socket(&from);
    r = udp_socket(&to);
    tap = udp_socket(&tap_addr);
    if (s < 0 || r < 0 || tap < 0) return fail("sockets");

    memset(out, 0, sizeof out);
    pkt->hdr.rpc_vers = rpc__version;
    pkt->hdr.len = BODY;
    pkt->hdr.seq = 5;
    for (i = 0; i < BODY; ++i) out[80 + i] = (unsigned char)i;
    /* Through a tap first, to keep the datagram as sent. */
    if (rpc__sendto(s, pkt, &tap_addr, secure__context(a)) != rpc__send_ok) return fail("send");
    n = recv(tap, copy, sizeof copy, 0);
    if (n != (ssize_t)sizeof copy) return fail("the datagram's size");
    if (out[80 + 1] == 1) return fail("the body went out in the clear");

    sendto(s, copy, sizeof copy, 0, &to.sa, sizeof to.sa);
    if (rpc__recvfrom(r, (rpc__pkt_t *)in, sizeof in, &from, &ctx) != rpc__unpack_ok) return fail("receive");
    if (secure__session_of(ctx) != b) return fail("the receiving session");
    for (i = 0; i < BODY; ++i) {
        if (in[80 + i] != (unsigned char)i) return fail("the body");
    }
    sendto(s, copy, sizeof copy, 0, &to.sa, sizeof to.sa);
    if (rpc__recvfrom(r, (rpc__pkt_t *)in, sizeof in, &from, &ctx) != rpc__recv_decrypt_bad || ctx != NULL) {
        return fail("a replay was taken");
    }

    {
        unsigned char source[BODY], opened[BODY];
        for (i = 0; i < BODY; ++i) source[i] = (unsigned char)(200 - i);
        memset(out + 80, 0, BODY);
        secure__seal(a, pkt, source, &st);
        if (st != 0) return fail("seal");
        if (rpc__sendto(s, pkt, &to, secure__sealed_context(a)) != rpc__send_ok) return fail("send sealed");
        secure__defer_bodies(b);
        if (rpc__recvfrom(r, (rpc__pkt_t *)in, sizeof in, &from, &ctx) != rpc__unpack_ok) return fail("receive sealed");
        if (secure__session_of(ctx) != b) return fail("the sealed packet's session");
        secure__open_body(ctx, (rpc__pkt_t *)in, BODY, opened);
        if (memcmp(opened, source, BODY) != 0) return fail("the opened body");
    }
    secure__close(a);
    secure__close(b);
    close(s);
    close(r);
    close(tap);
    return 0;
}
