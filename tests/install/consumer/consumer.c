/* A program built against the installed headers and library only. */
#include <corvane/corvane.h>
#include <stdio.h>
#include <string.h>

int main(void)
{
    status_t st = 0x1C010001;
    char text[100];
    error__c_text(&st, text, sizeof text);
    if (strcmp(text, "communications failure (corvane/RPC runtime) [1c010001]") != 0) {
        fprintf(stderr, "unexpected text: %s\n", text);
        return 1;
    }
    if (strcmp(rpc__pkt_name(9), "fack") != 0) {
        fprintf(stderr, "unexpected packet name\n");
        return 1;
    }
    return 0;
}
