// SPDX-License-Identifier: MIT
/* A user's program of the installed library, built outside the repository's
 * build by the package tests: it compresses and decompresses a buffer with the
 * one-shot calls and prints the version of the header it was compiled with.
 * Exit status 0 only if the round trip gives the input back and the header's
 * version macros agree with each other and with the library's version text. */
#include <stdio.h>
#include <string.h>

#include "qklib.h"

static char input[50000], packed[QK2_COMPRESS_BOUND(50000)], unpacked[50000];

int main(void)
{
    for (unsigned int i = 0; i < sizeof input; i++) input[i] = (char)("quenk"[i % 5] + (i / 997) % 7);
    unsigned int packedLength = sizeof packed;
    unsigned int unpackedLength = sizeof unpacked;
    if (QK2_qkBuffToBuffCompress(packed, &packedLength, input, sizeof input, 9, 0, 0) != QK_OK ||
        QK2_qkBuffToBuffDecompress(unpacked, &unpackedLength, packed, packedLength, 0, 0) != QK_OK ||
        unpackedLength != sizeof input || memcmp(unpacked, input, sizeof input) != 0) {
        fprintf(stderr, "consumer: the round trip failed\n");
        return 1;
    }
    char numbers[40];
    snprintf(numbers, sizeof numbers, "%d.%d.%d", QK2_VERSION_MAJOR, QK2_VERSION_MINOR, QK2_VERSION_RELEASE);
    const char *text = QK2_qklibVersion();
    const size_t length = strlen(QK2_VERSION_STRING);
    if (strcmp(numbers, QK2_VERSION_STRING) != 0 || strncmp(text, QK2_VERSION_STRING, length) != 0 ||
        text[length] != ',') {
        fprintf(stderr, "consumer: macros %s, string %s, library \"%s\" disagree\n", numbers,
                QK2_VERSION_STRING, text);
        return 2;
    }
    printf("%s\n", QK2_VERSION_STRING);
    return 0;
}
