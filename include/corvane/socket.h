/*
 * Socket addresses: the family-independent layer and the Internet family.
 *
 * A socket address is the system's 16-byte struct sockaddr (a 16-bit family
 * number in host order, then 14 bytes of family data) and a separate
 * unsigned 32-bit length. Operations that only inspect a record take the
 * length by value; operations that change a record take it by pointer and
 * set it. Every operation reaches the address family through a constant
 * family table; the only family present is the Internet family (2), whose
 * operations record is inet__socket_handler.
 *
 * Every operation takes a status pointer as its last argument and always
 * writes it: 0 on success, otherwise one of the socket_st_* codes below or,
 * from the Internet family for a record or input length that is too short,
 * the bare value 0xFFFFFFFF. A result is meaningful only with status 0.
 *
 * Ownership: the caller owns every record, length and buffer passed in; the
 * layer keeps no state and allocates nothing. Pointers must not be null
 * unless stated otherwise.
 *
 * Reentrancy: the layer itself holds no mutable state, but the Internet
 * family calls the system resolver (gethostbyname, gethostbyaddr), whose
 * results live in storage shared by the process. Operations that resolve
 * names (socket__from_name with a host name or an empty host part,
 * socket__to_name, socket__inq_my_netaddr) are for one thread at a time.
 */
#ifndef CORVANE_SOCKET_H
#define CORVANE_SOCKET_H

#include <corvane/error.h>
#include <corvane/export.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

CORVANE_BEGIN_DECLS

/* ------------------------------------------------------------------------
 * Records
 * ------------------------------------------------------------------------ */

/*
 * A family's network address: the 16-bit family number, then 12 data bytes.
 * Its length counts the family field: the Internet family uses 6 (the IPv4
 * address, network byte order, in data[0..3]).
 */
typedef struct socket_netaddr {
    uint16_t family;
    unsigned char data[12];
} socket_netaddr;

/* A family's identity of a host; same layout and length rule as
 * socket_netaddr. For the Internet family it is the IPv4 address, length 6. */
typedef struct socket_hostid {
    uint16_t family;
    unsigned char data[12];
} socket_hostid;

/* A socket address in the form the family's local system calls want. For
 * the Internet family: family, port and address as in the socket address,
 * then 8 zero bytes. */
typedef struct socket_local_rep {
    uint16_t family;
    unsigned char data[14];
} socket_local_rep;

/* Booleans are one byte: 0 false, anything else true. */
typedef unsigned char socket_boolean;

/*
 * The operations of one address family, in this slot order. Each slot has
 * the arguments of the socket__ operation with the same suffix (the generic
 * layer's own pre-filling aside).
 */
typedef struct socket_handler {
    int32_t (*inq_port)(const struct sockaddr *addr, uint32_t addr_len, status_t *status);
    void (*set_port)(struct sockaddr *addr, uint32_t *addr_len, int32_t port, status_t *status);
    void (*set_wk_port)(struct sockaddr *addr, uint32_t *addr_len, int32_t wk_port,
                        status_t *status);
    void (*from_name)(const char *host, uint32_t host_len, socket_boolean numeric, int32_t port,
                      struct sockaddr *addr, uint32_t *addr_len, status_t *status);
    void (*to_numeric_name)(const struct sockaddr *addr, uint32_t addr_len, char *buffer,
                            uint32_t *buffer_len, status_t *status);
    void (*to_name)(const struct sockaddr *addr, uint32_t addr_len, char *buffer,
                    uint32_t *buffer_len, status_t *status);
    uint32_t (*max_pkt_size)(int32_t family, status_t *status);
    void (*inq_my_netaddr)(int32_t family, socket_netaddr *netaddr, uint32_t *netaddr_len,
                           status_t *status);
    void (*inq_netaddr)(const struct sockaddr *addr, uint32_t addr_len, socket_netaddr *netaddr,
                        uint32_t *netaddr_len, status_t *status);
    void (*set_netaddr)(struct sockaddr *addr, uint32_t *addr_len, const socket_netaddr *netaddr,
                        uint32_t netaddr_len, status_t *status);
    void (*inq_hostid)(const struct sockaddr *addr, uint32_t addr_len, socket_hostid *hostid,
                       uint32_t *hostid_len, status_t *status);
    void (*set_hostid)(struct sockaddr *addr, uint32_t *addr_len, const socket_hostid *hostid,
                       uint32_t hostid_len, status_t *status);
    socket_boolean (*eq_network)(const struct sockaddr *addr1, uint32_t addr1_len,
                                 const struct sockaddr *addr2, uint32_t addr2_len,
                                 status_t *status);
    void (*inq_broad_addrs)(int32_t family, int32_t port, struct sockaddr *addrs,
                            uint32_t *addr_lens, uint32_t *count, status_t *status);
    void (*to_local_rep)(const struct sockaddr *addr, socket_local_rep *local, status_t *status);
    void (*from_local_rep)(struct sockaddr *addr, const socket_local_rep *local,
                           status_t *status);
} socket_handler;

/*
 * The Internet family's operations. Called directly, they behave as the
 * generic layer's operations minus its validation and pre-filling:
 *   - inq_port, set_port, set_wk_port, to_numeric_name, to_name,
 *     inq_netaddr, inq_hostid and eq_network answer a record length below 16
 *     with status 0xFFFFFFFF and write nothing; set_netaddr and set_hostid
 *     do so for a network address or host identity length below 6;
 *   - set_wk_port knows one well-known port: number 0 sets port 135; any
 *     other number leaves the record as it was, status 0;
 *   - from_name takes at most 100 characters of host text
 *     (socket_st_input_too_large beyond); numeric text goes through
 *     inet_addr, and the all-ones result, including 255.255.255.255, is
 *     socket_st_bad_numeric_name; a host name resolves through the system
 *     resolver (socket_st_host_not_found). On failure the record is not
 *     written;
 *   - to_name prints address 0 as the local host's name, any other address
 *     through the resolver (socket_st_addr_not_named when it has none);
 *   - inq_my_netaddr is the first address the resolver gives for the host's
 *     own name; it zeroes the record's data and sets the length 6 even when
 *     it fails (socket_st_no_local_name, socket_st_host_not_found);
 *   - eq_network compares classful networks (class A by 8 bits, B by 16,
 *     C by 24; any address of class D or E is in no network); true is 1;
 *   - max_pkt_size is 1024.
 */
CORVANE_API extern const socket_handler inet__socket_handler;

/* ------------------------------------------------------------------------
 * Comparison flags of socket__equal
 * ------------------------------------------------------------------------ */

#define socket_match_hostid  0x1u /* host identities */
#define socket_match_netaddr 0x2u /* network addresses */
#define socket_match_port    0x4u /* ports */
#define socket_match_network 0x8u /* membership of the same network */

/* ------------------------------------------------------------------------
 * Status codes (subsystem "socket manager", module "address manipulation")
 * ------------------------------------------------------------------------ */

#define socket_st_input_too_large    0x10020001u
#define socket_st_output_too_small   0x10020002u
#define socket_st_bad_numeric_name   0x10020003u
#define socket_st_host_not_found     0x10020004u
#define socket_st_addr_not_named     0x10020005u
#define socket_st_no_local_name      0x10020006u
#define socket_st_no_internal_socket 0x10020007u
#define socket_st_no_if_config       0x10020008u
#define socket_st_internal_error     0x10020009u /* has a text; never returned */
#define socket_st_family_invalid     0x1002000au
#define socket_st_bad_name_format    0x1002000bu

/* ------------------------------------------------------------------------
 * Families
 * ------------------------------------------------------------------------ */

/* True (0xFF), status 0, when the family has operations; otherwise false,
 * status socket_st_family_invalid. */
CORVANE_API socket_boolean socket__valid_family(uint16_t family, status_t *status);

/*
 * Stores the valid family numbers in ascending order. On entry *count is
 * the capacity of families, on return the number stored. When the list is
 * full while table entries remain unexamined the status is
 * socket_st_output_too_small, even if none of them is valid; a capacity of 0
 * gives count 0 and that status.
 */
CORVANE_API void socket__valid_families(uint32_t *count, uint16_t *families, status_t *status);

/*
 * The family number of a name: "dds" 13, "ip" 2, "ns" and "ipx" 6, "dn" 12,
 * "unspec" 0, matched case-sensitively and by exact length; name need not
 * be terminated. Unknown: -1, status socket_st_family_invalid. Only "ip"
 * names a family with operations.
 */
CORVANE_API int32_t socket__family_from_name(const char *name, uint32_t name_len,
                                             status_t *status);

/*
 * Copies the printed name of a family ("unspec", "ip", "ipx", "dn", "dds")
 * into buffer, at most *buffer_len characters, filling the rest of the
 * buffer with NULs. *buffer_len becomes the name's length when that is
 * shorter; otherwise it stays and the buffer holds no terminator. A family
 * without a name: socket_st_family_invalid, nothing written.
 */
CORVANE_API void socket__family_to_name(int32_t family, char *buffer, uint32_t *buffer_len,
                                        status_t *status);

/* ------------------------------------------------------------------------
 * Ports
 * ------------------------------------------------------------------------ */

/* The record's port (0-65535). */
CORVANE_API int32_t socket__inq_port(const struct sockaddr *addr, uint32_t addr_len,
                                     status_t *status);

/* Sets the port's low 16 bits; *addr_len becomes 16. */
CORVANE_API void socket__set_port(struct sockaddr *addr, uint32_t *addr_len, int32_t port,
                                  status_t *status);

/* Sets the family's well-known port number wk_port (Internet: 0 is 135);
 * *addr_len becomes 16. */
CORVANE_API void socket__set_wk_port(struct sockaddr *addr, uint32_t *addr_len, int32_t wk_port,
                                     status_t *status);

/* ------------------------------------------------------------------------
 * Socket names
 * ------------------------------------------------------------------------ */

/*
 * Parses a socket name: an optional family prefix ("ip:"), a host part, and
 * an optional port part ("[1234]"). The host part is empty (the local
 * host), "#" and a numeric address, or a host name. The text ends at
 * text_len or at its first NUL, whichever comes first; at most 275
 * characters (socket_st_input_too_large).
 *
 * family 0 means the text must carry a prefix (socket_st_bad_name_format
 * without ":", socket_st_family_invalid for an unknown or operation-less
 * family); any other family parses the whole text as host and port parts.
 * port is used when the text has no port part. The port text is read as by
 * atoi; a "[" without a later "]" is socket_st_bad_name_format.
 *
 * *addr_len becomes 16 whatever follows. On failure the record keeps what
 * the caller had, except its family field once the family is known. With
 * an empty host part only the family, address and port are written, and a
 * local host without an address leaves address 0 with status 0.
 */
CORVANE_API void socket__from_name(int32_t family, const char *text, uint32_t text_len,
                                   int32_t port, struct sockaddr *addr, uint32_t *addr_len,
                                   status_t *status);

/*
 * Prints the record as "family:hostname" ("ip:somehost"); where the family
 * cannot name the address, as the numeric form below. The text goes into
 * buffer, at most *buffer_len characters, the rest of the buffer filled
 * with NULs; *buffer_len becomes the text's length when that is shorter,
 * otherwise it stays and the buffer holds the text cut at the capacity and
 * no terminator (not an error). *port receives the record's port, and is
 * written only on success. The port is never part of the text.
 */
CORVANE_API void socket__to_name(const struct sockaddr *addr, uint32_t addr_len, char *buffer,
                                 uint32_t *buffer_len, int32_t *port, status_t *status);

/* As socket__to_name, in numeric form: "family:#address" ("ip:#10.1.2.3"). */
CORVANE_API void socket__to_numeric_name(const struct sockaddr *addr, uint32_t addr_len,
                                         char *buffer, uint32_t *buffer_len, int32_t *port,
                                         status_t *status);

/* ------------------------------------------------------------------------
 * Network addresses and host identities
 * ------------------------------------------------------------------------ */

/* The local host's network address in the family. The record is zeroed and
 * carries the family; *netaddr_len is the capacity on entry (the layer
 * passes 14) and the length used on return. */
CORVANE_API void socket__inq_my_netaddr(int32_t family, socket_netaddr *netaddr,
                                        uint32_t *netaddr_len, status_t *status);

/* The network address of a socket address (record prepared as above). */
CORVANE_API void socket__inq_netaddr(const struct sockaddr *addr, uint32_t addr_len,
                                     socket_netaddr *netaddr, uint32_t *netaddr_len,
                                     status_t *status);

/* Puts a network address into a socket address. The record's family field
 * and *addr_len = 16 are written before the family is validated; the family
 * then fills in the address and keeps the rest of the record. */
CORVANE_API void socket__set_netaddr(struct sockaddr *addr, uint32_t *addr_len,
                                     const socket_netaddr *netaddr, uint32_t netaddr_len,
                                     status_t *status);

/* As socket__inq_netaddr and socket__set_netaddr, for host identities. */
CORVANE_API void socket__inq_hostid(const struct sockaddr *addr, uint32_t addr_len,
                                    socket_hostid *hostid, uint32_t *hostid_len,
                                    status_t *status);
CORVANE_API void socket__set_hostid(struct sockaddr *addr, uint32_t *addr_len,
                                    const socket_hostid *hostid, uint32_t hostid_len,
                                    status_t *status);

/* ------------------------------------------------------------------------
 * Comparison, packet size, broadcast, local representation
 * ------------------------------------------------------------------------ */

/*
 * Compares two socket addresses. Records of different families are never
 * equal. Records of a family without operations are equal (result 1) when
 * their lengths are equal and their bytes over that length are equal.
 * Otherwise at most one address test applies, by precedence:
 * socket_match_network, else socket_match_netaddr, else
 * socket_match_hostid; an address test that the family cannot answer (for
 * the Internet family: a record shorter than 16) is replaced by the
 * byte-wise comparison, whose answer is then the result (true is 1 there).
 * With socket_match_port the ports must also be equal; where either port
 * cannot be read (a record too short to hold one) the port test is the
 * byte-wise comparison of the two records as well, so a short record equals
 * only an identical one. Otherwise true is 0xFF. The status is always 0.
 */
CORVANE_API socket_boolean socket__equal(const struct sockaddr *addr1, uint32_t addr1_len,
                                         const struct sockaddr *addr2, uint32_t addr2_len,
                                         uint32_t flags, status_t *status);

/* The largest packet the family carries (Internet: 1024). */
CORVANE_API uint32_t socket__max_pkt_size(int32_t family, status_t *status);

/*
 * The broadcast addresses of the host's broadcast-capable interfaces (up,
 * broadcast flag), in the system's listing order, each with port's low 16
 * bits, 16 bytes long. On entry *count is the capacity of addrs and
 * addr_lens, on return the number found (0 is possible, status 0). At most
 * 32 interfaces are examined. A capacity of 0 is socket_st_output_too_small;
 * socket_st_no_internal_socket and socket_st_no_if_config report that the
 * interface configuration could not be read. An interface whose broadcast
 * address cannot be read is skipped with one diagnostic line on standard
 * error.
 */
CORVANE_API void socket__inq_broad_addrs(int32_t family, int32_t port, struct sockaddr *addrs,
                                         uint32_t *addr_lens, uint32_t *count,
                                         status_t *status);

/*
 * Turns the record into the broadcast address of the first broadcast-capable
 * interface of its family, keeping its port. When the host has no such
 * interface the status is socket_st_no_if_config and the record and its
 * length are left exactly as they were; so are they on every other failure.
 */
CORVANE_API void socket__set_broadcast(struct sockaddr *addr, uint32_t *addr_len,
                                       status_t *status);

/* The record in its family's local representation. */
CORVANE_API void socket__to_local_rep(const struct sockaddr *addr, socket_local_rep *local,
                                      status_t *status);

/* A record from a local representation. The representation's family is
 * validated first (socket_st_family_invalid, nothing written), then that of
 * the record produced. */
CORVANE_API void socket__from_local_rep(struct sockaddr *addr, const socket_local_rep *local,
                                        status_t *status);

/* ------------------------------------------------------------------------
 * Host name and interface queries
 * ------------------------------------------------------------------------ */

/*
 * Writes the machine's host name into buffer: at most capacity - 1
 * characters and a terminating NUL. Returns 0, or -1 when the system gives
 * no name or capacity is below 1 (nothing written then).
 */
CORVANE_API int32_t kalv_hostname(char *buffer, int32_t capacity);

/* The interface requests of kalv_ioctl. */
#define kalv_siocgifconf    0xc0086914u /* list the interfaces */
#define kalv_siocgifflags   0xc0206911u /* flags of the interface named in the record */
#define kalv_siocgifbrdaddr 0xc0206917u /* broadcast address of that interface */

/* Size of one interface request record: a 16-byte name, then 16 bytes of
 * request data (a socket address, or the 16-bit flags in host order). */
#define kalv_ifreq_size 32

/* Interface flag bits as kalv_siocgifflags reports them. */
#define kalv_iff_up        0x1u
#define kalv_iff_broadcast 0x2u
#define kalv_iff_loopback  0x8u
#define kalv_iff_private   0x8000u /* not to be advertised; never set on this system */

/*
 * One interface request on descriptor fd, an Internet datagram socket, over
 * data_len bytes at data, in the 32-byte record form above:
 *   - kalv_siocgifconf fills data with consecutive records, as many whole
 *     ones as fit in data_len (at most 64), and returns the bytes written;
 *   - kalv_siocgifflags and kalv_siocgifbrdaddr need data_len >= 32, read the
 *     interface name from the record and write their answer at offset 16;
 *     they return the system's non-negative result. The flags answer carries
 *     kalv_iff_up, kalv_iff_broadcast and kalv_iff_loopback.
 * Failure, including any other command, is -1 with errno set (EINVAL for a
 * command or length this function does not take). Never writes past
 * data_len bytes.
 */
CORVANE_API int32_t kalv_ioctl(int fd, uint32_t command, void *data, int32_t data_len);

/*
 * Lists the interfaces into the buffer at *buffer (buffer_len bytes) and
 * returns the bytes of records: the byte count, or, when it is not a
 * multiple of 32, the count less a 4-byte prefix, with *buffer advanced past
 * the prefix. Failure: -1.
 */
CORVANE_API int32_t kalv_ifconf(int fd, char **buffer, int32_t buffer_len);

CORVANE_END_DECLS

#ifdef __cplusplus
static_assert(sizeof(socket_netaddr) == 14, "socket_netaddr is 14 bytes");
static_assert(sizeof(socket_hostid) == 14, "socket_hostid is 14 bytes");
static_assert(sizeof(socket_local_rep) == 16, "socket_local_rep is 16 bytes");
static_assert(sizeof(struct sockaddr) == 16, "the socket address record is 16 bytes");
static_assert(offsetof(socket_netaddr, data) == 2, "netaddr data offset");
static_assert(sizeof(socket_handler) == 16 * sizeof(void (*)(void)), "sixteen slots");
#else
_Static_assert(sizeof(socket_netaddr) == 14, "socket_netaddr is 14 bytes");
_Static_assert(sizeof(socket_hostid) == 14, "socket_hostid is 14 bytes");
_Static_assert(sizeof(socket_local_rep) == 16, "socket_local_rep is 16 bytes");
_Static_assert(sizeof(struct sockaddr) == 16, "the socket address record is 16 bytes");
#endif

#endif
