/* The umbrella header compiled as C11, and a few calls through it. */
#include <corvane/corvane.h>

#include <stdio.h>
#include <string.h>

/* A failed check prints its label to stderr and is counted here, and main turns a nonzero count
   into exit status 1, so one run reports all the failures. */
static int failures;

static void check(int ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "c_api: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    status_t st = 0x1C010001;
    char text[100];
    unsigned char raw[80];
    rpc__pkt_t *pkt = (rpc__pkt_t *)(void *)raw;

    error__c_text(&st, text, sizeof text);
    check(strcmp(text, "communications failure (corvane/RPC runtime) [1c010001]") == 0,
          "error__c_text");
    check(strcmp(rpc__pkt_name(10), "quack") == 0, "rpc__pkt_name");
    check(sizeof(rpc__pkt_hdr_t) == 80, "header size");

    memset(raw, 0, sizeof raw);
    raw[0] = 4;
    /* Past the zeroed bytes, only 0 and 4 are set for the 80-byte header. */
    raw[4] = rpc__local_drep.int_char_rep;
    check(rpc__unpack_hdr(pkt, 80) == rpc__unpack_ok, "rpc__unpack_hdr");
    return failures == 0 ? 0 : 1;
}
