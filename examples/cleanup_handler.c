/* A cleanup handler around a call that faults: the fault unwinds to the
 * handler, which releases what the work held and carries on. */
#define _POSIX_C_SOURCE 200809L
#include <corvane/corvane.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* A step that fails by raising a fault instead of returning a status, as the
 * library's heap and encryption paths do. */
static void parse_record(const char *text)
{
    if (strncmp(text, "rec:", 4) != 0) {
        status_t st = 0x1C010001;
        pfm__signal(&st);
    }
    printf("parsed %s\n", text + 4);
}

/* Runs parse_record over text inside a cleanup handler; 0 when it returned,
 * else the fault's status. */
static status_t guarded_parse(const char *text)
{
    pfm__crec_t rec;
    /* Set after the handler is established and read after a fault. */
    char *volatile scratch = NULL;
    status_t st = pfm__cleanup(&rec);
    if (st != pfm__cleanup_set) {
        /* The fault came back here: the record is off the list and faults
         * are inhibited one level. Release, then enable again. */
        free(scratch);
        pfm__enable();
        return st;
    }
    scratch = malloc(64);
    parse_record(text);
    free(scratch);
    pfm___rls_cleanup(&rec, &st);
    return st;
}

int main(void)
{
    const char *inputs[] = {"rec:first", "garbage", "rec:second"};
    char text[200];
    size_t i;

    pfm__init(1);
    for (i = 0; i < sizeof inputs / sizeof inputs[0]; ++i) {
        status_t st = guarded_parse(inputs[i]);
        if (st != 0) printf("'%s' faulted: %s\n", inputs[i], error__c_text(&st, text, sizeof text));
    }
    printf("fault inhibition depth at the end: %d\n", (int)pfm__fault_inh_count);
    return 0;
}
