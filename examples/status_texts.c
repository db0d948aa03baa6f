/* Prints the texts of a few status codes, and of any given as arguments
 * (hexadecimal). */
#define _POSIX_C_SOURCE 200809L
#include <corvane/corvane.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    static const status_t known[] = {
        0,          /* success */
        0x1C010001, /* a failure of the packet layer's runtime */
        0x1C0700FF, /* a code of another subsystem */
        0x0012002C, /* a fault of the operating system's fault handler */
    };
    char text[200];
    size_t i;
    int a;

    for (i = 0; i < sizeof known / sizeof known[0]; ++i)
        printf("%08lx  %s\n", (unsigned long)known[i], error__c_text(&known[i], text, sizeof text));
    for (a = 1; a < argc; ++a) {
        char *end;
        status_t st = (status_t)strtoul(argv[a], &end, 16);
        if (*argv[a] == '\0' || *end != '\0') {
            fprintf(stderr, "status_texts: '%s' is not a hexadecimal status code\n", argv[a]);
            return 2;
        }
        printf("%08lx  %s\n", (unsigned long)st, error__c_text(&st, text, sizeof text));
    }
    return 0;
}
