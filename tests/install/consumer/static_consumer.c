/* A C program linked against the static archive only: it must bring in the
 * archive's system libraries (the math library for the UUID clock, the
 * dynamic loader for modules) through what the package says. */
#define _POSIX_C_SOURCE 200809L
#include <corvane/corvane.h>
#include <stdio.h>
#include <string.h>

/* Taken by address so that their objects, and what they need, are linked;
 * not called, so that no test touches the host's UUID file. */
void (*volatile keep_uuid_gen)(uuid_t *) = uuid__gen;
void *volatile keep_module_loader = (void *)kalv_slnk_load_library;

int main(void)
{
    status_t st = 0x1C010001;
    char text[100];
    error__c_text(&st, text, sizeof text);
    if (strcmp(text, "communications failure (corvane/RPC runtime) [1c010001]") != 0) {
        fprintf(stderr, "unexpected text: %s\n", text);
        return 1;
    }
    return keep_uuid_gen != NULL && keep_module_loader != NULL ? 0 : 1;
}
